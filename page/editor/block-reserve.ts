// Keeps the engine's reserve of block memory full between edits: after each
// change of the current sound, short tasks make again what the edit took, so
// the next edit's blocks are memory already mapped.

import { blockSamples } from "../engine/sound";
import { fillReserve } from "../engine/reserve";
import type { Editor } from "./controller";
import type { Scope } from "./scope";

/** What a cut, a paste or a delete of a stereo sound builds at its edges. */
export const reservedBlocks = 4;
/** Time one task of filling may take before it yields to the page. */
const taskMs = 4;

export function keepBlockReserve(editor: Editor, scope: Scope): void {
  let pending = false;
  const fill = (): void => {
    pending = false;
    const until = performance.now() + taskMs;
    if (!fillReserve(reservedBlocks, blockSamples, () => performance.now() < until)) schedule();
  };
  const schedule = (): void => {
    if (pending || scope.isDisposed) return;
    pending = true;
    scope.timeout(fill, 0);
  };
  scope.add(editor.events.on("document", schedule));
  schedule();
}
