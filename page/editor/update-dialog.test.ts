import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeUpdateDialog, updateTexts, type UpdateDialogParts } from "./update-dialog";
import { donationFailed, makeDonationLink } from "./donation-link";
import { installerUrl, updateFeedUrl } from "./update-feed";
import { Scope } from "./scope";

// Just enough of the dialog's elements; close() announces itself a moment
// later, as a browser's dialog does.
class FakeElement extends EventTarget {
  textContent = "";
  hidden = false;
  disabled = false;
  private readonly attributes = new Map<string, string>();
  setAttribute(name: string, value: string): void {
    this.attributes.set(name, value);
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name) ?? null;
  }
  click(): void {
    this.dispatchEvent(new Event("click"));
  }
}

class FakeDialog extends FakeElement {
  open = false;
  showModal(): void {
    this.open = true;
  }
  close(): void {
    if (!this.open) return;
    this.open = false;
    queueMicrotask(() => this.dispatchEvent(new Event("close")));
  }
}

function fakeParts() {
  const parts = {
    dialog: new FakeDialog(),
    current: new FakeElement(),
    status: new FakeElement(),
    details: new FakeElement(),
    retry: new FakeElement(),
    download: new FakeElement(),
  };
  parts.retry.hidden = true;
  parts.download.hidden = true;
  return parts;
}

const sha = "ab".repeat(32);
const release = (version: string, revision: number, bytes = 12_345_678) => ({
  version,
  revision,
  url: installerUrl("OvraSound", version, "x64"),
  bytes,
  sha256: sha,
});
const feed = (entries: Record<string, unknown>) =>
  JSON.stringify({ schema_version: 1, releases: { OvraSound: entries } });
const answer = (body: string, status = 200) => Promise.resolve(new Response(body, { status }));

/** A fetch that answers when told, and fails with the abort when its signal fires. */
function pendingFetch() {
  const calls: { init: RequestInit; answer: (body: string) => void }[] = [];
  const fetch = vi.fn(
    (_url: string, init: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        calls.push({ init, answer: (body) => resolve(new Response(body)) });
      }),
  );
  return { fetch, calls };
}

const product = { app: "OvraSound", product: "Ovra Sound", version: "0.1.4", revision: 7 };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function desktop(
  fetch: (url: string, init: RequestInit) => Promise<Response>,
  platform = "windows-x64",
  open: (args: unknown) => Promise<unknown> = () => Promise.resolve(null),
) {
  const invoke = vi.fn(async (name: string, args?: Record<string, unknown>) => {
    if (name === "update_platform") return platform;
    if (name === "open_update_download") return open(args);
    throw new Error(`unexpected ${name}`);
  });
  const parts = fakeParts();
  const check = makeUpdateDialog(
    product,
    new Scope(),
    { isDesktop: () => true, invoke: invoke as never, fetch: vi.fn(fetch) },
    parts as unknown as UpdateDialogParts,
  );
  return { check, parts, invoke };
}

const shown = (parts: ReturnType<typeof fakeParts>) => ({
  status: parts.status.textContent,
  details: parts.details.textContent,
  download: !parts.download.hidden,
  retry: !parts.retry.hidden,
  busy: parts.dialog.getAttribute("aria-busy"),
  open: parts.dialog.open,
});

const offered = {
  status: "Ovra Sound 0.1.4 (8) is available.",
  details:
    "Download size: 12.3 MB. The installer downloads in your browser. Save your work and close the app before installing.",
  download: true,
  retry: false,
  busy: "false",
  open: true,
};
const failed = {
  status: "Could not check for updates.",
  details: "Check your internet connection and try again.",
  download: false,
  retry: true,
  busy: "false",
  open: true,
};
const plain = (status: string, details = "") => ({
  status,
  details,
  download: false,
  retry: false,
  busy: "false",
  open: true,
});

describe("the update check", () => {
  it.each([
    ["a newer revision is offered", () => answer(feed({ "windows-x64": release("0.1.4", 8) })), offered],
    [
      "the same release is up to date",
      () => answer(feed({ "windows-x64": release("0.1.4", 7) })),
      plain(updateTexts.upToDate, updateTexts.upToDateDetails),
    ],
    [
      "an older release is up to date",
      () => answer(feed({ "windows-x64": release("0.1.3", 99) })),
      plain(updateTexts.upToDate, updateTexts.upToDateDetails),
    ],
    [
      "none published for the platform",
      () => answer(feed({ "windows-arm64": release("0.2.0", 1) })),
      plain(updateTexts.nonePublished),
    ],
    ["a server failure", () => answer("", 503), failed],
    ["a body that is not JSON", () => answer("<html>"), failed],
    ["schema 2", () => answer(JSON.stringify({ schema_version: 2, releases: {} })), failed],
    [
      "an installer address one character off",
      () =>
        answer(
          feed({
            "windows-x64": {
              ...release("0.1.5", 1),
              url: installerUrl("OvraSound", "0.1.5", "x64").replace(".exe", ".ex_"),
            },
          }),
        ),
      failed,
    ],
    ["no network", () => Promise.reject(new TypeError("Failed to fetch")), failed],
  ])("%s", async (_name, response, expected) => {
    const { check, parts } = desktop(response);
    await check();
    expect(shown(parts)).toEqual(expected);
    expect(parts.current.textContent).toBe("Installed: Ovra Sound 0.1.4 (7)");
  });

  it("fetches the feed without cache, credentials or redirects", async () => {
    const fetch = vi.fn((_url: string, _init: RequestInit) => answer(feed({})));
    const { check } = desktop(fetch);
    await check();
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(updateFeedUrl);
    expect(url).toMatch(/^https:\/\/[^/]+\/api\/updates\/$/);
    expect({ cache: init.cache, credentials: init.credentials, redirect: init.redirect }).toEqual({
      cache: "no-store",
      credentials: "omit",
      redirect: "error",
    });
    expect(init.signal).toBeInstanceOf(AbortSignal);
  });

  it.each([
    ["in a browser", false],
    ["where the program answers unsupported", true],
  ])("%s it says where checks run and fetches nothing", async (_name, inProgram) => {
    const fetch = vi.fn(() => answer(feed({})));
    const invoke = vi.fn(async () => "unsupported");
    const parts = fakeParts();
    const check = makeUpdateDialog(
      product,
      new Scope(),
      { isDesktop: () => inProgram, invoke: invoke as never, fetch },
      parts as never,
    );
    await check();
    expect(shown(parts)).toEqual(plain(updateTexts.unsupported));
    expect(fetch).not.toHaveBeenCalled();
    expect(invoke).toHaveBeenCalledTimes(inProgram ? 1 : 0);
  });

  it("Try Again runs a new check that clears the failure", async () => {
    let response = answer("", 500);
    const { check, parts } = desktop(() => response);
    await check();
    expect(shown(parts)).toEqual(failed);
    response = answer(feed({ "windows-x64": release("0.1.4", 8) }));
    parts.retry.click();
    expect(shown(parts)).toMatchObject({
      status: "Checking Fenmark for updates…",
      details: "",
      retry: false,
      busy: "true",
    });
    await settle();
    expect(shown(parts)).toEqual(offered);
  });

  it("Download Update opens the remembered version once at a time, and says when the browser could not", async () => {
    let opening: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
    const { check, parts, invoke } = desktop(
      () => answer(feed({ "windows-x64": release("0.1.4", 8) })),
      "windows-x64",
      () => new Promise((resolve, reject) => (opening = { resolve, reject })),
    );
    await check();
    parts.download.click();
    parts.download.click();
    expect(parts.download.disabled).toBe(true);
    expect(invoke.mock.calls.filter(([name]) => name === "open_update_download")).toEqual([
      ["open_update_download", { version: "0.1.4" }],
    ]);
    opening!.resolve(null);
    await settle();
    expect(parts.details.textContent).toBe(updateTexts.opened);
    expect(parts.download.disabled).toBe(false);
    parts.download.click();
    opening!.reject("Only https addresses can be opened");
    await settle();
    expect(parts.details.textContent).toBe(updateTexts.openFailed);
    expect(parts.download.disabled).toBe(false);
  });

  it("nothing is offered for download before a newer release is found", async () => {
    const { check, parts, invoke } = desktop(() => answer(feed({ "windows-x64": release("0.1.4", 7) })));
    await check();
    parts.download.click();
    expect(invoke.mock.calls.map(([name]) => name)).toEqual(["update_platform"]);
  });

  it("closing during a check and checking again shows only the new check's result", async () => {
    const pending = pendingFetch();
    const { check, parts } = desktop(pending.fetch);
    const first = check();
    await settle();
    expect(shown(parts)).toMatchObject({ status: "Checking Fenmark for updates…", busy: "true" });
    parts.dialog.close();
    await settle();
    expect(pending.calls[0].init.signal?.aborted).toBe(true);
    expect(parts.dialog.getAttribute("aria-busy")).toBe("false");
    const second = check();
    await settle();
    // The first run's answer, had it come, changes nothing; only the second's counts.
    pending.calls[0].answer(feed({ "windows-x64": release("0.1.4", 8) }));
    await first;
    expect(shown(parts)).toMatchObject({ status: "Checking Fenmark for updates…", busy: "true", open: true });
    pending.calls[1].answer(feed({ "windows-x64": release("0.1.4", 7) }));
    await second;
    expect(shown(parts)).toEqual(plain(updateTexts.upToDate, updateTexts.upToDateDetails));
  });

  it("a result that comes after the dialog closed changes nothing", async () => {
    let reply: (response: Response) => void = () => undefined;
    const { check, parts } = desktop(() => new Promise((resolve) => (reply = resolve)));
    const run = check();
    await settle();
    parts.dialog.close();
    reply(new Response(feed({ "windows-x64": release("0.1.4", 8) })));
    await run;
    expect(shown(parts)).toMatchObject({ status: "Checking Fenmark for updates…", download: false, open: false });
  });

  describe("with a clock", () => {
    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    it("a feed that does not answer in 15 seconds is a failure", async () => {
      const pending = pendingFetch();
      const { check, parts } = desktop(pending.fetch);
      const run = check();
      await vi.advanceTimersByTimeAsync(14_999);
      expect(shown(parts)).toMatchObject({ status: "Checking Fenmark for updates…", busy: "true" });
      await vi.advanceTimersByTimeAsync(1);
      await run;
      expect(shown(parts)).toEqual(failed);
      expect(vi.getTimerCount()).toBe(0);
    });

    it("the donation link gives up after 15 seconds with its status sentence", async () => {
      const pending = pendingFetch();
      const notify = vi.fn();
      const open = makeDonationLink({ isDesktop: () => true, invoke: vi.fn() as never, fetch: pending.fetch, notify });
      const run = open();
      await vi.advanceTimersByTimeAsync(15_000);
      await run;
      expect(notify.mock.calls).toEqual([[donationFailed]]);
    });
  });
});

describe("the donation link", () => {
  const link = (response: () => Promise<Response>, open: () => Promise<unknown> = async () => null) => {
    const fetch = vi.fn(response);
    const invoke = vi.fn(open);
    const notify = vi.fn();
    const run = makeDonationLink({ isDesktop: () => true, invoke: invoke as never, fetch, notify });
    return { run, fetch, invoke, notify };
  };
  const donation = (donation_url: unknown, schema_version = 1) =>
    answer(JSON.stringify({ schema_version, donation_url, releases: {} }));

  it("hands the checked, normalised address to the program", async () => {
    const { run, invoke, notify } = link(() => donation("HTTPS://Example.com/give/./coffee"));
    await run();
    expect(invoke.mock.calls).toEqual([["open_donation_url", { url: "https://example.com/give/coffee" }]]);
    expect(notify).not.toHaveBeenCalled();
  });

  it("a second choice while the first request runs makes no second request", async () => {
    const pending = pendingFetch();
    const invoke = vi.fn(async () => null);
    const run = makeDonationLink({ isDesktop: () => true, invoke: invoke as never, fetch: pending.fetch });
    const first = run();
    await run();
    expect(pending.fetch).toHaveBeenCalledTimes(1);
    pending.calls[0].answer(JSON.stringify({ schema_version: 1, donation_url: "https://example.com/" }));
    await first;
    const third = run();
    expect(pending.fetch).toHaveBeenCalledTimes(2);
    pending.calls[1].answer(JSON.stringify({ schema_version: 1, donation_url: "https://example.com/" }));
    await third;
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["schema 2", () => donation("https://example.com/", 2)],
    ["an address with a blank", () => donation("https://example.com/give coffee")],
    ["an http address", () => donation("http://example.com/")],
    ["a user name", () => donation("https://me@example.com/")],
    ["a server failure", () => answer("", 404)],
    ["a body that is not JSON", () => answer("{")],
    ["no network", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("%s opens nothing and says so in the status bar", async (_name, response) => {
    const { run, invoke, notify } = link(response);
    await run();
    expect(invoke).not.toHaveBeenCalled();
    expect(notify.mock.calls).toEqual([[donationFailed]]);
  });

  it("a refusal by the program is reported the same way", async () => {
    const { run, invoke, notify } = link(
      () => donation("https://example.com/"),
      () => Promise.reject("Invalid donation address"),
    );
    await run();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(notify.mock.calls).toEqual([[donationFailed]]);
  });
});
