import { describe, expect, it } from "vitest";
import {
  addRecentFile,
  isSameFile,
  listRecentFiles,
  recentKeysToDrop,
  relativeAge,
  type RecentEntry,
  type RecentFileRecord,
} from "./recent";
import type { DocumentHandle } from "./files";

const native = (nativePath: string): DocumentHandle => ({ nativePath, name: nativePath.split("/").pop() as string });
/** A browser handle whose isSameEntry answers as given, or fails. */
const browser = (name: string, same: boolean | "fails"): DocumentHandle =>
  ({
    name,
    getFile: async () => new File([], name),
    isSameEntry: async () => {
      if (same === "fails") throw new DOMException("gone", "NotFoundError");
      return same;
    },
  }) as DocumentHandle;
const record = (time: number, name: string, handle: DocumentHandle = null): RecentFileRecord => ({
  time,
  name,
  handle,
  data: null,
});

describe("the same-file rule", () => {
  it.each<[string, RecentEntry, RecentFileRecord, boolean]>([
    [
      "equal native paths",
      { name: "Take.wav", handle: native("/music/Take.wav") },
      record(1, "Take.wav", native("/music/Take.wav")),
      true,
    ],
    [
      "paths that differ only in letter case are two files",
      { name: "take.wav", handle: native("/music/take.wav") },
      record(1, "Take.wav", native("/music/Take.wav")),
      false,
    ],
    [
      "the same name in two folders",
      { name: "Take.wav", handle: native("/a/Take.wav") },
      record(1, "Take.wav", native("/b/Take.wav")),
      false,
    ],
    [
      "browser handles that are the same entry",
      { name: "a.wav", handle: browser("a.wav", true) },
      record(1, "b.wav", browser("b.wav", true)),
      true,
    ],
    [
      "browser handles that are not",
      { name: "a.wav", handle: browser("a.wav", false) },
      record(1, "a.wav", browser("a.wav", false)),
      false,
    ],
    [
      "a failing isSameEntry counts as different",
      { name: "a.wav", handle: browser("a.wav", "fails") },
      record(1, "a.wav", browser("a.wav", true)),
      false,
    ],
    ["no handles: equal names", { name: "Take.wav", handle: null }, record(1, "Take.wav"), true],
    ["no handles: names in another case", { name: "take.wav", handle: null }, record(1, "Take.wav"), false],
    [
      "a stored copy reopened replaces its native record by name",
      { name: "Take.wav", handle: null },
      record(1, "Take.wav", native("/music/Take.wav")),
      true,
    ],
    [
      "a native and a browser handle fall back to the name",
      { name: "Take.wav", handle: native("/m/Take.wav") },
      record(1, "Other.wav", browser("Other.wav", true)),
      false,
    ],
  ])("%s", async (_name, entry, old, same) => {
    expect(await isSameFile(entry, old)).toBe(same);
  });
});

describe("which old records go", () => {
  const many = (count: number) =>
    Array.from({ length: count }, (_, i) => record(100 + i, `f${i}.wav`, native(`/m/f${i}.wav`)));
  it.each<[string, RecentFileRecord[], RecentEntry, number[]]>([
    ["an empty list", [], { name: "a.wav", handle: null }, []],
    ["seven others all stay", many(7), { name: "new.wav", handle: native("/m/new.wav") }, []],
    ["a ninth file pushes out the oldest", many(8), { name: "new.wav", handle: native("/m/new.wav") }, [100]],
    [
      "an already listed file goes, so none other has to",
      many(8),
      { name: "f3.wav", handle: native("/m/f3.wav") },
      [103],
    ],
    [
      "an over-full list is cut down to seven others",
      many(10),
      { name: "new.wav", handle: native("/m/new.wav") },
      [100, 101, 102],
    ],
    ["the oldest by time, whatever the stored order", [...many(8)].reverse(), { name: "new.wav", handle: null }, [100]],
  ])("%s", async (_name, records, entry, dropped) => {
    expect((await recentKeysToDrop(records, entry)).sort((a, b) => a - b)).toEqual(dropped);
  });
});

describe("relativeAge", () => {
  const now = 1_000_000_000_000;
  it.each<[number, string]>([
    [-5000, "now"],
    [0, "now"],
    [59_900, "now"],
    [60_000, "1m ago"],
    [3_599_000, "59m ago"],
    [3_600_000, "1h ago"],
    [86_399_000, "23h ago"],
    [86_400_000, "1d ago"],
    [10 * 86_400_000, "10d ago"],
  ])("%d ms ago is %s", (ago, text) => {
    expect(relativeAge(now - ago, now)).toBe(text);
  });
});

describe("without IndexedDB", () => {
  it("adding does nothing and the list is empty", async () => {
    expect(globalThis.indexedDB).toBeUndefined();
    await expect(addRecentFile({ name: "a.wav", handle: null, data: new Uint8Array(1) })).resolves.toBeUndefined();
    expect(await listRecentFiles()).toEqual([]);
  });
});
