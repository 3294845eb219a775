// A WaveformView on stand-in elements, for unit tests of the view and the
// controller without a browser.

import { WaveformView } from "../waveform";

type Handler = (event: unknown) => void;

class FakeElement {
  handlers = new Map<string, Set<Handler>>();
  style: Record<string, string> = {};
  addEventListener(type: string, handler: Handler): void {
    let set = this.handlers.get(type);
    if (!set) this.handlers.set(type, (set = new Set()));
    set.add(handler);
  }
  removeEventListener(type: string, handler: Handler): void {
    this.handlers.get(type)?.delete(handler);
  }
  fire(type: string, event: Record<string, unknown> = {}): { prevented: boolean } {
    const result = { prevented: false };
    const full = { preventDefault: () => (result.prevented = true), ...event };
    for (const handler of [...(this.handlers.get(type) ?? [])]) handler(full);
    return result;
  }
}

export class FakeStage extends FakeElement {
  clientWidth: number;
  clientHeight = 300;
  scrollLeft = 0;
  constructor(width: number) {
    super();
    this.clientWidth = width;
  }
}

export class FakeCanvas extends FakeElement {
  width = 0;
  height = 0;
  left = 0;
  focused = false;
  constructor(private readonly stage: FakeStage) {
    super();
  }
  getContext(): null {
    return null;
  }
  getBoundingClientRect(): { left: number; right: number } {
    return { left: this.left, right: this.left + this.stage.clientWidth };
  }
  setPointerCapture(): void {}
  focus(): void {
    this.focused = true;
  }
}

export interface FakeView {
  view: WaveformView;
  stage: FakeStage;
  canvas: FakeCanvas;
  spacer: FakeElement;
}

export function fakeView(width = 1040): FakeView {
  const stage = new FakeStage(width);
  const canvas = new FakeCanvas(stage);
  const spacer = new FakeElement();
  const view = new WaveformView({
    stage: stage as unknown as HTMLElement,
    spacer: spacer as unknown as HTMLElement,
    canvas: canvas as unknown as HTMLCanvasElement,
  });
  return { view, stage, canvas, spacer };
}
