// Every command of the editor has one name. Menu items, toolstrip and panel
// buttons carry it in data-action, and one click runs it exactly once.

import { failureMessage } from "./status";

export type ActionHandler = (...args: unknown[]) => unknown;
export type ActionTable = Record<string, ActionHandler>;
export type RunAction = (name: string, ...args: unknown[]) => Promise<unknown>;

/** The actions that still run while a recording runs. */
export const recordingActions: ReadonlySet<string> = new Set(["record", "stop", "play", "exit"]);
export const stopRecordingToEdit = "Stop recording before editing sounds.";

export interface RunContext {
  recording(): boolean;
  setStatus(text: string): void;
}

export function makeRunAction(actions: ActionTable, context: RunContext): RunAction {
  return async (name, ...args) => {
    if (!Object.hasOwn(actions, name)) throw new Error(`Unknown action: ${name}`);
    if (context.recording() && !recordingActions.has(name)) {
      context.setStatus(stopRecordingToEdit);
      return undefined;
    }
    return actions[name](...args);
  };
}

/**
 * One listener per control. The click goes no further, so a window handler
 * or an enclosing control never runs a second action for it.
 */
export function wireActions(runAction: RunAction, closeMenus: () => void, setStatus: (text: string) => void, root: ParentNode = document): void {
  for (const element of root.querySelectorAll<HTMLElement>("[data-action]")) {
    const name = element.dataset.action as string;
    element.addEventListener("click", (event) => {
      event.stopPropagation();
      if (element.closest(".dropdown")) closeMenus();
      runAction(name).catch((error) => setStatus(failureMessage(error)));
    });
  }
}
