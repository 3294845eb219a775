// The exit runner: the window's close request and File ▸ Exit both go through
// the page's exit check before the window is destroyed.

import { CLOSE_REQUESTED, destroy, isDesktop, listen } from "../shim";
import { anyDialogOpen } from "./dom";
import { failureMessage } from "./status";

export type RequestExit = () => Promise<void>;

export interface ExitDeps {
  desktop: boolean;
  listen(event: string, handler: () => void): Promise<unknown>;
  destroy(): Promise<void>;
  dialogOpen(): boolean;
  /** The Exit item and the rule before it. */
  exitControls(): HTMLElement[];
}

function pageDeps(): ExitDeps {
  return {
    desktop: isDesktop(),
    listen: (event, handler) => listen(event, handler),
    destroy,
    dialogOpen: anyDialogOpen,
    exitControls: () =>
      Array.from(document.querySelectorAll<HTMLElement>('[data-action="exit"], [data-exit-separator]')),
  };
}

export interface ExitHook {
  requestExit: RequestExit;
  /** Settles once the close request is taken over (at once in a browser). */
  subscribed: Promise<void>;
}

export function installExitHook(
  confirmExit: () => Promise<boolean>,
  report: (text: string) => void,
  deps: ExitDeps = pageDeps(),
): ExitHook {
  if (!deps.desktop) return { requestExit: async () => {}, subscribed: Promise.resolve() };
  let running = false;
  const requestExit: RequestExit = async () => {
    if (running || deps.dialogOpen()) return;
    running = true;
    try {
      if (await confirmExit()) await deps.destroy();
    } catch (error) {
      report(`Could not exit: ${failureMessage(error)}`);
    } finally {
      running = false;
    }
  };
  const subscribed = deps
    .listen(CLOSE_REQUESTED, () => void requestExit())
    .then(
      () => undefined,
      (error) => report(`Could not exit: ${failureMessage(error)}`),
    );
  for (const control of deps.exitControls()) {
    control.hidden = false;
    if ("disabled" in control) (control as HTMLButtonElement).disabled = false;
  }
  return { requestExit, subscribed };
}
