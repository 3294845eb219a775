import { afterEach, describe, expect, it, vi } from "vitest";
import { StatusBar, statusFadeMs, type StatusOptions } from "./status";
import { Scope } from "./scope";

afterEach(() => vi.useRealTimers());

function statusLine() {
  vi.useFakeTimers();
  const classes = new Set<string>();
  const attributes = new Map<string, string>();
  // Its text, and what follows a held failure in the ordinary colour shown as `[class: text]`.
  interface Span {
    className: string;
    textContent: string;
    remove(): void;
  }
  let nodes: (string | Span)[] = [];
  const element = {
    get textContent() {
      return nodes
        .map((node) => (typeof node === "string" ? node : `[${node.className}:${node.textContent}]`))
        .join("");
    },
    set textContent(text: string) {
      nodes = [text];
    },
    ownerDocument: {
      createElement: (): Span => {
        const span: Span = { className: "", textContent: "", remove: () => (nodes = nodes.filter((n) => n !== span)) };
        return span;
      },
    },
    replaceChildren: (...children: (string | Span)[]) => (nodes = children),
    dataset: {} as DOMStringMap,
    classList: {
      add: (c: string) => classes.add(c),
      remove: (c: string) => classes.delete(c),
      toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)),
    },
    setAttribute: (name: string, value: string) => attributes.set(name, value),
  } as unknown as HTMLElement;
  const source = new EventTarget();
  const bar = new StatusBar(element, new Scope(), source);
  const seen = () => ({ text: element.textContent, tip: element.dataset.tip, faded: classes.has("fade") });
  /** How the message is drawn and announced. */
  const kind = () => ({
    failure: classes.has("failure"),
    role: attributes.get("role"),
    live: attributes.get("aria-live"),
  });
  return { bar, seen, kind, act: (type: "pointerdown" | "keydown") => source.dispatchEvent(new Event(type)) };
}

const failure: StatusOptions = { failure: true };

describe("status messages", () => {
  it("a second message 2 s after the first stays fully visible for 2500 ms", () => {
    const { bar, seen } = statusLine();
    bar.show("one");
    vi.advanceTimersByTime(2000);
    bar.show("two");
    vi.advanceTimersByTime(statusFadeMs - 1);
    expect(seen()).toEqual({ text: "two", tip: "two", faded: false });
    vi.advanceTimersByTime(1);
    expect(seen().faded).toBe(true);
  });

  it.each([
    {
      name: "a failure, then a success meanwhile",
      messages: [["Could not open empty.wav: unreadable", failure], ["Opened tone.wav"]],
      held: {
        text: "Could not open empty.wav: unreadable[after-failure: Opened tone.wav]",
        tip: "Could not open empty.wav: unreadable\nOpened tone.wav",
      },
    },
    {
      name: "a success, then a failure",
      messages: [["Saved a.wav"], ["Could not save: Permission denied (os error 13)", failure]],
      held: {
        text: "Could not save: Permission denied (os error 13)",
        tip: "Could not save: Permission denied (os error 13)",
      },
    },
    {
      name: "two failures",
      messages: [
        ["Could not open a.wav: unreadable", failure],
        ["Could not open b.wav: unreadable", failure],
      ],
      held: {
        text: "Could not open b.wav: unreadable",
        tip: "Could not open a.wav: unreadable\nCould not open b.wav: unreadable",
      },
    },
  ] as { name: string; messages: [string, StatusOptions?][]; held: { text: string; tip: string } }[])(
    "$name: the failure stays until the user acts, then fades",
    ({ messages, held }) => {
      for (const action of ["pointerdown", "keydown"] as const) {
        const { bar, seen, act } = statusLine();
        for (const [text, options] of messages) bar.show(text, options);
        vi.advanceTimersByTime(60_000);
        expect(seen()).toEqual({ ...held, faded: false });
        act(action);
        vi.advanceTimersByTime(statusFadeMs);
        expect(seen()).toEqual({ ...held, faded: true });
        bar.show("Loop off");
        expect(seen()).toEqual({ text: "Loop off", tip: "Loop off", faded: false });
      }
    },
  );

  it("what comes while a failure is held is shown after it, the work's own report too, until the user acts", () => {
    const { bar, seen, act } = statusLine();
    const missing = "missing.wav: No such file or directory (os error 2)";
    bar.show(missing, failure);
    const opening = bar.progress("Opening chirp.wav\u2026");
    expect(seen()).toEqual({
      text: `${missing}[after-failure: Opening chirp.wav\u2026]`,
      tip: `${missing}\nOpening chirp.wav\u2026`,
      faded: false,
    });
    // The work ends without a word of its own: the failure stands alone again.
    opening();
    expect(seen()).toEqual({ text: missing, tip: missing, faded: false });
    const reopening = bar.progress("Opening chirp.wav\u2026");
    bar.show("Opened chirp.wav");
    reopening();
    vi.advanceTimersByTime(60_000);
    expect(seen()).toEqual({
      text: `${missing}[after-failure: Opened chirp.wav]`,
      tip: `${missing}\nOpened chirp.wav`,
      faded: false,
    });
    // A second failure takes the front; the next message follows it.
    bar.show("other.wav: Permission denied (os error 13)", failure);
    bar.show("Opened third.wav");
    expect(seen().text).toBe("other.wav: Permission denied (os error 13)[after-failure: Opened third.wav]");
    expect(seen().tip).toBe(`${missing}\nother.wav: Permission denied (os error 13)\nOpened third.wav`);
    act("pointerdown");
    vi.advanceTimersByTime(statusFadeMs);
    expect(seen().faded).toBe(true);
    bar.show("Loop off");
    expect(seen()).toEqual({ text: "Loop off", tip: "Loop off", faded: false });
  });

  it("a failure is drawn as one and announced as an alert; what follows it is an ordinary message again", () => {
    const { bar, kind, act } = statusLine();
    const ordinary = { failure: false, role: "status", live: "polite" };
    const alert = { failure: true, role: "alert", live: "assertive" };
    const steps: [() => void, typeof ordinary][] = [
      [() => bar.show("Saved tone.wav"), ordinary],
      [() => bar.show("Could not save: Operation not permitted (os error 1)", failure), alert],
      // An ordinary message waits behind the held failure and leaves it as it is.
      [() => bar.show("Loop off"), alert],
      [() => act("pointerdown"), alert],
      [() => bar.show("Loop on: a selection repeats while it plays"), ordinary],
      [() => bar.show("Could not open a.wav: unreadable", failure), alert],
      [() => (act("keydown"), bar.progress("Amplifying\u2026")), ordinary],
    ];
    for (const [step, expected] of steps) {
      step();
      expect(kind()).toEqual(expected);
    }
  });

  it("a notice is seen for its whole time: what comes meanwhile is shown after it, what comes later alone", () => {
    const { bar, seen } = statusLine();
    const notice = "Undo history was shortened to stay within the memory limit.";
    const imported = "Imported hour.wav, converted to 44,100 Hz stereo";
    const both = `${notice} ${imported}`;
    bar.show(notice, { notice: true });
    expect(seen()).toEqual({ text: notice, tip: notice, faded: false });
    bar.show(imported);
    expect(seen()).toEqual({ text: both, tip: both, faded: false });
    vi.advanceTimersByTime(statusFadeMs - 1);
    expect(seen()).toEqual({ text: both, tip: both, faded: false });
    // Work reported while the notice stands keeps it in view as well.
    bar.progress("Cutting\u2026")();
    expect(seen().text).toBe(`${notice} Cutting\u2026`);
    vi.advanceTimersByTime(1);
    bar.show("Loop off");
    expect(seen()).toEqual({ text: "Loop off", tip: "Loop off", faded: false });

    // A failure stands alone, and the notice does not come back after it.
    bar.show(notice, { notice: true });
    bar.show("Could not save: disk full", failure);
    expect(seen().text).toBe("Could not save: disk full");
  });

  it("a report of long work stays until the work ends and fades then; it never hides a failure", () => {
    const { bar, seen } = statusLine();
    const end = bar.progress("Amplifying\u2026");
    vi.advanceTimersByTime(60_000);
    expect(seen()).toEqual({ text: "Amplifying\u2026", tip: "Amplifying\u2026", faded: false });
    end();
    expect(seen().faded).toBe(true);

    // What the work itself reported stays for its own time.
    const endCut = bar.progress("Cutting\u2026");
    bar.show("Undo history was shortened to stay within the memory limit.");
    endCut();
    expect(seen().faded).toBe(false);
    vi.advanceTimersByTime(statusFadeMs);
    expect(seen().faded).toBe(true);

    bar.show("Could not save: disk full", failure);
    bar.progress("Cutting\u2026")();
    vi.advanceTimersByTime(60_000);
    expect(seen()).toEqual({ text: "Could not save: disk full", tip: "Could not save: disk full", faded: false });
  });
});
