// The page's automation entry point, window.__ovrasoundAutomation: `call` runs
// one command, `run` is what the native bridge evaluates for each tool call
// and sends the reply back. Calls run strictly one after another.

import { invoke, isDesktop } from "../../shim";
import { failureMessage } from "../status";
import { AutomationError } from "./checks";
import { automationCommands, readOnlyCommands, type Args } from "./commands";
import type { AutomationHost } from "./host";

export type AutomationReply = { ok: true; value: unknown } | { ok: false; error: string };

export interface Automation {
  call(name: string, args?: unknown): Promise<AutomationReply>;
  run(id: number, name: string, args?: unknown): Promise<void>;
}

export const busyText = "Finish recording or close the open dialog before automating edits";

export function createAutomation(host: AutomationHost): Automation {
  const commands = automationCommands(host);
  let queue: Promise<unknown> = Promise.resolve();

  const execute = async (name: string, args: unknown): Promise<unknown> => {
    const command = commands.get(name);
    if (!command) throw new AutomationError(`Unknown command: ${name}`);
    if (typeof args !== "object" || args === null || Array.isArray(args))
      throw new AutomationError("Arguments must be an object");
    // Decided when the call starts, not when it was queued.
    if (!readOnlyCommands.has(name) && (host.recorder() !== null || host.dialogOpen()))
      throw new AutomationError(busyText);
    return command(args as Args);
  };

  const call = (name: string, args: unknown = {}): Promise<AutomationReply> => {
    const reply = queue
      .then(() => execute(name, args))
      .then(
        (value): AutomationReply => ({ ok: true, value }),
        (error): AutomationReply => ({ ok: false, error: failureMessage(error) }),
      );
    queue = reply;
    return reply;
  };

  const run = async (id: number, name: string, args?: unknown): Promise<void> => {
    const reply = await call(name, args);
    // Not retried: the waiting tool call then ends with the bridge's time-out.
    await invoke("automation_reply", { id, reply }).catch(() => undefined);
  };

  return { call, run };
}

/** Publishes the entry point and, in the desktop program, tells the bridge that the page can answer. */
export function installAutomation(host: AutomationHost): Automation {
  const automation = createAutomation(host);
  (window as unknown as { __ovrasoundAutomation: Automation }).__ovrasoundAutomation = automation;
  if (isDesktop()) invoke("automation_ready").catch((error) => console.error("automation ready", error));
  return automation;
}
