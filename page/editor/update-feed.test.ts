import { describe, expect, it } from "vitest";
import { FeedError, checkDonationFeed, compareReleases, findRelease, installerUrl } from "./update-feed";
import { webHost } from "../facts";

const sha = "0123456789abcdef".repeat(4);
const entry = (over: Record<string, unknown> = {}) => ({
  version: "0.1.5",
  revision: 1,
  url: `https://${webHost}/OvraSound/OvraSound_0.1.5_x64-setup.exe`,
  bytes: 12_345_678,
  sha256: sha,
  ...over,
});
const feedWith = (release: unknown, platform = "windows-x64", over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  releases: { OvraSound: { [platform]: release }, Other: {} },
  ...over,
});

describe("findRelease", () => {
  const good = entry();
  const cases: [string, unknown, string, ReturnType<typeof entry> | null | string][] = [
    ["a valid entry", feedWith(good), "windows-x64", good],
    [
      "members it does not know are ignored",
      feedWith({ ...good, notes: 1 }, "windows-x64", { x: 2 }),
      "windows-x64",
      { ...good, notes: 1 } as never,
    ],
    [
      "arm64 with its own installer",
      feedWith(entry({ url: installerUrl("OvraSound", "0.1.5", "arm64") }), "windows-arm64"),
      "windows-arm64",
      entry({ url: installerUrl("OvraSound", "0.1.5", "arm64") }),
    ],
    ["no entry for the platform", feedWith(good, "windows-x86"), "windows-x64", null],
    ["no entry for the application", { schema_version: 1, releases: {} }, "windows-x64", null],
    ["schema 2", feedWith(good, "windows-x64", { schema_version: 2 }), "windows-x64", "Invalid update feed"],
    ["schema as text", feedWith(good, "windows-x64", { schema_version: "1" }), "windows-x64", "Invalid update feed"],
    ["no releases", { schema_version: 1 }, "windows-x64", "Invalid update feed"],
    ["releases as a list", { schema_version: 1, releases: [] }, "windows-x64", "Invalid update feed"],
    ["not an object at all", null, "windows-x64", "Invalid update feed"],
    ["a platform that is not Windows", feedWith(good, "linux-x64"), "linux-x64", "Invalid release"],
    ["a null entry", feedWith(null), "windows-x64", "Invalid release"],
    ["01.2.3", feedWith(entry({ version: "01.2.3" })), "windows-x64", "Invalid release version"],
    ["two parts", feedWith(entry({ version: "1.2" })), "windows-x64", "Invalid release version"],
    ["a trailing line break", feedWith(entry({ version: "0.1.5\n" })), "windows-x64", "Invalid release version"],
    ["a negative revision", feedWith(entry({ revision: -1 })), "windows-x64", "Invalid release version"],
    ["a fractional revision", feedWith(entry({ revision: 1.5 })), "windows-x64", "Invalid release version"],
    ["a revision past 2^53 - 1", feedWith(entry({ revision: 2 ** 53 })), "windows-x64", "Invalid release version"],
    [
      "http instead of https",
      feedWith(entry({ url: entry().url.replace("https:", "http:") })),
      "windows-x64",
      "Invalid installer details",
    ],
    [
      "another host",
      feedWith(entry({ url: entry().url.replace(webHost, `${webHost}.example`) })),
      "windows-x64",
      "Invalid installer details",
    ],
    [
      "one character of the file name",
      feedWith(entry({ url: entry().url.replace("x64-setup", "x64_setup") })),
      "windows-x64",
      "Invalid installer details",
    ],
    ["another version's installer", feedWith(entry({ version: "0.1.6" })), "windows-x64", "Invalid installer details"],
    ["bytes 63", feedWith(entry({ bytes: 63 })), "windows-x64", "Invalid installer details"],
    ["bytes as text", feedWith(entry({ bytes: "12345678" })), "windows-x64", "Invalid installer details"],
    [
      "an upper-case digest",
      feedWith(entry({ sha256: sha.toUpperCase() })),
      "windows-x64",
      "Invalid installer details",
    ],
    ["a short digest", feedWith(entry({ sha256: sha.slice(1) })), "windows-x64", "Invalid installer details"],
  ];
  it.each(cases)("%s", (_name, feed, platform, expected) => {
    if (typeof expected === "string")
      expect(() => findRelease(feed, "OvraSound", platform)).toThrow(new FeedError(expected));
    else expect(findRelease(feed, "OvraSound", platform)).toEqual(expected);
  });

  it("bytes 64 is the smallest installer", () => {
    expect(findRelease(feedWith(entry({ bytes: 64 })), "OvraSound", "windows-x64")?.bytes).toBe(64);
  });
});

describe("compareReleases", () => {
  const cases: [string, number, string, number, number | string][] = [
    ["0.1.4", 8, "0.1.4", 7, 1],
    ["0.1.4", 7, "0.1.4", 7, 0],
    ["0.1.4", 6, "0.1.4", 7, -1],
    ["0.1.10", 0, "0.1.9", 0, 1],
    ["0.2.0", 0, "0.1.99", 99, 1],
    ["1.0.0", 0, "0.99.99", 0, 1],
    ["0.1.4", 99, "0.1.5", 0, -1],
    ["123456789012345678901.0.0", 0, "123456789012345678900.9.9", 0, 1],
    ["01.2.3", 0, "1.2.3", 0, "Invalid release version"],
    ["1.2.3", 0, "1.2.x", 0, "Invalid release version"],
    ["1.2.3", -1, "1.2.3", 0, "Invalid release version"],
  ];
  it.each(cases)("%s (%i) against %s (%i)", (va, ra, vb, rb, expected) => {
    const run = () => compareReleases({ version: va, revision: ra }, { version: vb, revision: rb });
    if (typeof expected === "string") expect(run).toThrow(new FeedError(expected));
    else expect(run()).toBe(expected);
  });
});

describe("checkDonationFeed", () => {
  const long = (n: number) => `https://example.com/${"a".repeat(n - "https://example.com/".length)}`;
  const cases: [unknown, number, string | null][] = [
    ["https://example.com/give?x=1", 1, "https://example.com/give?x=1"],
    ["HTTPS://Example.COM:443/a/../give", 1, "https://example.com/give"],
    ["2048 characters", 1, long(2048)],
    ["2049 characters", 1, null],
    ["https://example.com/give coffee", 1, null],
    ["https://example.com/\tgive", 1, null],
    ["https://example.com/give\u007f", 1, null],
    ["http://example.com/give", 1, null],
    ["https://user@example.com/give", 1, null],
    ["https://user:secret@example.com/give", 1, null],
    ["https://:secret@example.com/give", 1, null],
    ["https://", 1, null],
    ["example.com/give", 1, null],
    ["https://example.com/give", 2, null],
    [42, 1, null],
  ];
  it.each(cases)("%s (schema %i)", (text, schema_version, expected) => {
    const lengths: Record<string, string> = { "2048 characters": long(2048), "2049 characters": long(2049) };
    const feed = { schema_version, donation_url: lengths[text as string] ?? text };
    if (expected === null) expect(() => checkDonationFeed(feed)).toThrow(new FeedError("Invalid donation address"));
    else expect(checkDonationFeed(feed)).toBe(expected);
  });
});
