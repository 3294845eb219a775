// The page's automation entry point, the window's automation object: `call` runs
// one command, `run` is what the native bridge evaluates for each tool call
// and sends the reply back, and `abandon` what it evaluates once it stopped
// waiting for one. Calls run strictly one after another.

import { automationObject } from "../../facts";
import { native } from "../../page-commands";
import { isDesktop } from "../../shim";
import { failureMessage } from "../status";
import { AutomationError } from "./checks";
import { automationCommands, readOnlyCommands, type Args } from "./commands";
import type { AutomationHost } from "./host";

export type AutomationReply = { ok: true; value: unknown } | { ok: false; error: string };

export interface Automation {
  call(name: string, args?: unknown): Promise<AutomationReply>;
  run(id: number, name: string, args?: unknown): Promise<void>;
  /**
   * The bridge answered call `id` with its time-out: later calls no longer
   * wait for it, and it does not start if it has not yet.
   */
  abandon(id: number): void;
}

export const busyText = "Finish recording or close the open dialog before automating edits";
/** The reply of a call the bridge gave up on before it started; nobody reads it. */
const abandonedText = "The call was abandoned";

/** A bridge call's standing: given up on once released. */
class Ticket {
  gone = false;
  private resolve!: () => void;
  readonly released = new Promise<void>((resolve) => (this.resolve = resolve));

  release(): void {
    this.gone = true;
    this.resolve();
  }
}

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

  // The bridge's calls that have not been answered yet, each with its ticket.
  const waiting = new Map<number, Ticket>();

  const enqueue = (name: string, args: unknown, ticket?: Ticket): Promise<AutomationReply> => {
    const before = queue;
    const reply = before
      .then(() => {
        if (ticket?.gone) throw new AutomationError(abandonedText);
        return execute(name, args);
      })
      .then(
        (value): AutomationReply => ({ ok: true, value }),
        (error): AutomationReply => ({ ok: false, error: failureMessage(error) }),
      );
    // A command that never ends holds up the calls after it only until the
    // bridge gives up on it; they still wait for the calls before it.
    queue = ticket ? Promise.race([reply, ticket.released.then(() => before)]) : reply;
    return reply;
  };

  const call = (name: string, args: unknown = {}): Promise<AutomationReply> => enqueue(name, args);

  const run = async (id: number, name: string, args?: unknown): Promise<void> => {
    const ticket = new Ticket();
    waiting.set(id, ticket);
    try {
      const reply = await enqueue(name, args, ticket);
      // Not retried: the waiting tool call then ends with the bridge's time-out.
      await native.automation_reply({ id, reply }).catch(() => undefined);
    } finally {
      waiting.delete(id);
    }
  };

  const abandon = (id: number): void => {
    waiting.get(id)?.release();
    waiting.delete(id);
  };

  return { call, run, abandon };
}

/** Publishes the entry point and, in the desktop program, tells the bridge that the page can answer. */
export function installAutomation(host: AutomationHost): Automation {
  const automation = createAutomation(host);
  (window as unknown as Record<typeof automationObject, Automation>)[automationObject] = automation;
  if (isDesktop()) native.automation_ready().catch((error) => console.error("automation ready", error));
  return automation;
}
