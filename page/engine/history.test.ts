import { describe, expect, it } from "vitest";
import { History, UndoBudget, historyByteLimit, historyStateLimit, type HistoryState, type Selection } from "./history";
import type { Layer } from "./mix";
import { Channel, Sound } from "./sound";

/** A stand-in document: its layers, active index and selection, and what the history did to it. */
function documentWithHistory(budget?: UndoBudget) {
  const doc = {
    layers: [{ name: "Audio", enabled: true, sound: Sound.empty() }] as readonly Layer[],
    activeIndex: 0,
    sel: { start: 0, end: 0 } as Selection,
    applied: [] as HistoryState[],
    changes: 0,
  };
  const history = new History(
    {
      capture: () => ({ layers: doc.layers, activeIndex: doc.activeIndex, sel: { ...doc.sel } }),
      apply: (state) => {
        doc.applied.push(state);
        doc.layers = state.layers;
        doc.activeIndex = state.activeIndex;
        doc.sel = { ...state.sel };
      },
    },
    budget,
  );
  const edit = (label: string, sound = new Sound(8000, [new Float32Array(1)])) => {
    doc.layers = [{ name: "Audio", enabled: true, sound }];
    return history.commit(label);
  };
  return { doc, history, edit, listen: () => (history.onChange = () => doc.changes++) };
}

describe("History steps", () => {
  it("starts empty and is reset to one clean state without a callback", () => {
    const { doc, history } = documentWithHistory();
    expect([history.index, history.current, history.saved, history.canUndo(), history.canRedo()]).toEqual([
      -1,
      null,
      null,
      false,
      false,
    ]);
    history.reset("Open");
    expect(history.states.map((s) => s.label)).toEqual(["Open"]);
    expect([history.index, history.dirty, doc.changes]).toEqual([0, false, 0]);
    expect(history.saved).toBe(history.current);
  });

  it("keeps 100 states: 99 commits keep the reset state, 100 drop it", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    for (let i = 1; i <= 99; i++) edit(`Edit ${i}`);
    expect([history.states.length, history.index, history.states[0].label]).toEqual([historyStateLimit, 99, "Open"]);
    // The count limit is no memory limit: nothing for the user to be told.
    expect(edit("Edit 100")).toBe(0);
    expect([history.states.length, history.index, history.states[0].label]).toEqual([100, 99, "Edit 1"]);
  });

  it("refuses moves that change nothing, without apply or onChange", () => {
    const { doc, history, edit, listen } = documentWithHistory();
    history.reset("Open");
    listen();
    expect(history.undo()).toBe(false);
    edit("Cut");
    const changes = doc.changes;
    expect([history.redo(), history.jumpTo(1), history.jumpTo(-1), history.jumpTo(2), history.jumpTo(0.5)]).toEqual([
      false,
      false,
      false,
      false,
      false,
    ]);
    expect([doc.applied.length, doc.changes]).toEqual([0, changes]);
  });

  it("undo and redo apply the states and call onChange", () => {
    const { doc, history, edit, listen } = documentWithHistory();
    history.reset("Open");
    const first = doc.layers;
    listen();
    edit("Cut");
    const second = doc.layers;
    expect(history.undo()).toBe(true);
    expect(doc.layers).toBe(first);
    expect(history.redo()).toBe(true);
    expect(doc.layers).toBe(second);
    expect(doc.changes).toBe(3);
    expect(doc.applied.map((s) => s.label)).toEqual(["Open", "Cut"]);
  });

  it("a commit after two undos drops the two redo states", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    edit("A");
    edit("B");
    edit("C");
    history.undo();
    history.undo();
    edit("D");
    expect(history.states.map((s) => s.label)).toEqual(["Open", "A", "D"]);
    expect([history.index, history.canRedo()]).toEqual([2, false]);
  });

  it("follows the saved state by identity", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    const seen: boolean[] = [history.dirty];
    edit("Cut");
    seen.push(history.dirty);
    history.undo();
    seen.push(history.dirty);
    history.redo();
    seen.push(history.dirty);
    history.markSaved();
    seen.push(history.dirty);
    history.markDirty();
    seen.push(history.dirty);
    history.undo();
    seen.push(history.dirty);
    expect(seen).toEqual([false, true, false, true, false, true, true]);
  });

  it("markSaved takes the state current when a save began", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    edit("Cut");
    const atSave = history.current!;
    edit("Paste");
    history.markSaved(atSave);
    expect(history.dirty).toBe(true);
    history.undo();
    expect(history.dirty).toBe(false);
  });

  it("a saved state that was trimmed away leaves the document dirty", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    for (let i = 0; i < 120; i++) edit("Edit");
    while (history.undo());
    expect(history.dirty).toBe(true);
  });

  it.each([
    ["the limit trims it away", (_atSave: HistoryState, edit: (label: string) => number) => edit("Edit 101")],
    [
      "it is trimmed away while being saved",
      (atSave: HistoryState, edit: (label: string) => number, history: History) => {
        edit("Edit 101");
        history.markSaved(atSave);
      },
    ],
  ])("lets go of the saved state once %s, so its samples do not outlive it", (_, trimAway) => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    const atSave = history.current!;
    for (let i = 1; i <= 99; i++) edit(`Edit ${i}`);
    trimAway(atSave, edit, history);
    expect(history.states).not.toContain(atSave);
    expect([history.saved, history.dirty]).toEqual([null, true]);
  });

  it("touchSelection rewrites the current state's selection in place", () => {
    const { doc, history, edit, listen } = documentWithHistory();
    history.reset("Open");
    edit("Cut");
    listen();
    const sel = { start: 3, end: 9 };
    history.touchSelection(sel);
    sel.end = 99;
    expect([history.states.length, doc.changes, history.dirty]).toEqual([2, 0, true]);
    history.undo();
    history.redo();
    expect(doc.sel).toEqual({ start: 3, end: 9 });
    const fresh = new History({
      capture: () => {
        throw new Error("not captured");
      },
      apply: () => {},
    });
    fresh.touchSelection(sel);
    expect(fresh.current).toBeNull();
  });

  it("copies the captured selection", () => {
    const { doc } = documentWithHistory();
    const shared = { start: 1, end: 2 };
    const h = new History({ capture: () => ({ layers: doc.layers, activeIndex: 0, sel: shared }), apply: () => {} });
    h.reset("Open");
    shared.start = 7;
    expect(h.current!.sel).toEqual({ start: 1, end: 2 });
  });
});

describe("History memory", () => {
  // Arrays that are never written take no memory, so big sizes cost little.
  const block = (mib: number) => new Float32Array((mib * 1024 * 1024) / 4);
  /** A channel of 1 MiB blocks each in a buffer of its own, as edits build them. */
  const ownBlocks = (mib: number) => Channel.fromBlocks(Array.from({ length: mib }, () => block(1)));

  it("counts nothing for states that share every block with the current one", () => {
    const { doc, history } = documentWithHistory();
    const a = block(16);
    const b = block(8);
    doc.layers = [
      { name: "A", enabled: true, sound: new Sound(8000, [a, a]) },
      { name: "B", enabled: true, sound: new Sound(8000, [b]) },
    ];
    history.reset("Open");
    doc.layers = [doc.layers[0], { name: "B", enabled: false, sound: doc.layers[1].sound }];
    history.commit("Mute audio layer");
    expect(history.bytes()).toBe(0);
    // Back at the first state, the second still shares everything.
    history.undo();
    expect(history.bytes()).toBe(0);
  });

  it("keeps a current state of any size, and drops an older one whose own blocks are over the limit", () => {
    const { doc, history, edit } = documentWithHistory();
    const big = Array.from({ length: 13 }, () => block(60));
    doc.layers = big.map((a, i) => ({ name: `L${i}`, enabled: true, sound: new Sound(8000, [a]) }));
    history.reset("Open");
    expect(history.bytes()).toBe(0);
    edit("Cut", new Sound(8000, [block(1)]));
    expect(history.states.map((s) => s.label)).toEqual(["Cut"]);
    expect(history.index).toBe(0);
  });

  it("keeps every step of layers added one by one: the older states hold nothing the current one does not", () => {
    const { doc, history } = documentWithHistory();
    let layers: Layer[] = [];
    doc.layers = layers;
    history.reset("Open");
    for (let i = 0; i < 14; i++) {
      layers = [...layers, { name: `L${i}`, enabled: true, sound: new Sound(8000, [block(60)]) }];
      doc.layers = layers;
      expect(history.commit(`Add ${i}`)).toBe(0);
    }
    expect(history.states.length).toBe(15);
    expect(history.bytes()).toBe(0);
  });

  it("trims by what is really held when older states keep their own blocks", () => {
    const { history, edit } = documentWithHistory();
    history.reset("Open");
    const dropped = Array.from({ length: 14 }, (_, i) => edit(`Edit ${i}`, new Sound(8000, [block(60)])));
    // 12 × 60 MiB = 720 MiB of older states fits, 13 × 60 MiB does not: each commit says how many steps the limit took.
    expect(dropped).toEqual([...Array(13).fill(0), 2]);
    expect(history.states.length).toBe(13);
    expect(history.states[0].label).toBe("Edit 1");
    expect(history.bytes()).toBe(12 * 60 * 1024 * 1024);
  });

  describe("of a long sound in blocks", () => {
    // Four samples a block keeps the sound small and its blocks many, each
    // in a buffer of its own as edits build them.
    const size = 4;
    const long = new Sound(8000, [
      Channel.fromBlocks(
        Array.from({ length: 1000 }, (_, b) => Float32Array.from({ length: size }, (_, i) => b * size + i)),
        size,
      ),
    ]);
    const louder = (channels: Float32Array[]) => channels[0].forEach((v, i, c) => (c[i] = v * 2));

    it.each([
      ["an effect inside one block", (s: Sound) => s.process(1001, 1003, louder), 1],
      ["an effect on one whole block", (s: Sound) => s.process(1000, 1004, louder), 1],
      ["an effect across two blocks", (s: Sound) => s.process(1002, 1006, louder), 2],
      ["a cut of whole blocks", (s: Sound) => s.remove(1000, 1400), 100],
      ["a cut within a block", (s: Sound) => s.remove(1001, 1002), 1],
      ["an insert between blocks", (s: Sound) => s.insert(2000, s.slice(0, 8)), 0],
    ])("%s costs the blocks it replaced", (_, edit, blocks) => {
      const { doc, history } = documentWithHistory();
      doc.layers = [{ name: "Audio", enabled: true, sound: long }];
      history.reset("Open");
      doc.layers = [{ name: "Audio", enabled: true, sound: edit(long) }];
      history.commit("Edit");
      expect(history.bytes()).toBe(blocks * size * 4);
    });

    it("drops the oldest steps once the edits have changed more than the limit", () => {
      const { doc, history } = documentWithHistory();
      // 13 steps, each replacing 60 MiB of its own: a whole new sound of 1 MiB blocks.
      const sounds = Array.from({ length: 14 }, () => new Sound(8000, [ownBlocks(60)]));
      doc.layers = [{ name: "Audio", enabled: true, sound: sounds[0] }];
      history.reset("Open");
      const dropped = sounds.slice(1).map((sound, i) => {
        doc.layers = [{ name: "Audio", enabled: true, sound: sound.process(0, 1, louder) }];
        return history.commit(`Edit ${i}`);
      });
      // Each edit shares all but one block with its sound, and no block with the other sounds.
      // 12 older states of 60 MiB fit; the 13th is over the limit and the oldest goes.
      expect(dropped).toEqual([...Array(12).fill(0), 1]);
      expect(history.bytes()).toBe(12 * 60 * 1024 * 1024);
      expect(history.bytes()).toBeLessThanOrEqual(historyByteLimit);
      expect(history.states[0].label).toBe("Edit 0");
    });
  });

  describe("of views of one array", () => {
    // A decoded file, a whole-sound effect or a tone: one array cut into views of four samples.
    const decoded = () => new Sound(8000, [Channel.of(new Float32Array(4000), 4)]);
    const trimmed = (sound: Sound) => sound.slice(0, 8);
    const tone8 = () => new Sound(8000, [new Float32Array(8)]);

    it.each([
      ["the current state shows part of the array: the part trimmed away costs nothing", decoded, trimmed, 0],
      // Eight samples shown, the whole array kept alive.
      ["only an older state keeps the array: all of it counts", () => trimmed(decoded()), tone8, 16_000],
    ])("%s", (_, opened, edited, bytes) => {
      const { doc, history, edit } = documentWithHistory();
      doc.layers = [{ name: "Audio", enabled: true, sound: opened() }];
      history.reset("Open");
      edit("Edit", edited(doc.layers[0].sound));
      expect(history.bytes()).toBe(bytes);
    });
  });
});

describe("one budget for several tabs", () => {
  it("counts an array once over every tab, and nothing while a tab's current state holds it", () => {
    const budget = new UndoBudget();
    const first = documentWithHistory(budget);
    const second = documentWithHistory(budget);
    const shared = new Sound(8000, [new Float32Array(1000)]);
    first.history.reset("Open");
    second.history.reset("Open");
    first.edit("Paste", shared);
    first.edit("Cut");
    expect(budget.bytes()).toBe(4000);
    // The other tab shows it now: nothing is held beyond the current states.
    second.edit("Paste", shared);
    expect(budget.bytes()).toBe(0);
    second.edit("Cut");
    expect(budget.bytes()).toBe(4000);
    expect([first.history.bytes(), second.history.bytes()]).toEqual([4000, 4000]);
  });
});
