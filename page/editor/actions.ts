// Every command of the editor has one name. The registry holds, for each
// name, its handler, its enabling rule and whether it runs while recording;
// menus, buttons, enabling, shortcuts and automation all read it.

import { effectTable, type EffectAction } from "../engine/effect-table";
import { failureMessage, type SetStatus } from "./status";
import type { Scope } from "./scope";

/** The actions besides the effects', which the effect table names. */
const ownActionNames = [
  "analyze-sound",
  "prepare-clip",
  "new",
  "open",
  "close",
  "import",
  "save",
  "save-as",
  "export-wav",
  "add-audio-layer",
  "remove-audio-layer",
  "merge-audio-layers",
  "exit",
  "undo",
  "redo",
  "cut",
  "copy",
  "paste",
  "delete",
  "trim",
  "select-all",
  "select-none",
  "zoom-in",
  "zoom-out",
  "zoom-fit",
  "zoom-selection",
  "compare-waveforms",
  "generate-tone",
  "generate-silence",
  "make-mono",
  "make-stereo",
  "play",
  "record",
  "stop",
  "to-start",
  "to-end",
  "loop",
  "check-updates",
  "tip-fenmark",
  "ai-help",
  "revision-history",
  "about",
] as const;

export type ActionName = (typeof ownActionNames)[number] | EffectAction;

export const actionNames: readonly ActionName[] = [...ownActionNames, ...effectTable.map((entry) => entry.action)];

export function isActionName(name: string): name is ActionName {
  return (actionNames as readonly string[]).includes(name);
}

export type ActionHandler = (...args: unknown[]) => unknown;

export interface ActionDefinition {
  /** Absent while the action's module has not arrived yet: its controls are disabled, running it fails. */
  run?: ActionHandler;
  /**
   * When the action's controls are enabled; they are disabled as well while a
   * recording runs. Without a rule the controls are never disabled by the
   * enabling refresh (the module that owns them may still manage them).
   */
  enabled?: () => boolean;
  /** Runs while a recording runs; every other action is refused then. */
  whileRecording?: boolean;
}

export type ActionEntries = Partial<Record<ActionName, ActionDefinition>>;
export type RunAction = (name: string, ...args: unknown[]) => Promise<unknown>;

export const stopRecordingToEdit = "Stop recording before editing sounds.";

export class ActionRegistry {
  private readonly definitions = new Map<ActionName, ActionDefinition>();

  constructor(
    private readonly recording: () => boolean,
    private readonly setStatus: SetStatus,
  ) {}

  /** Adds the actions a module owns; a name is owned by one module only. */
  add(entries: ActionEntries): void {
    for (const [name, action] of Object.entries(entries) as [ActionName, ActionDefinition][]) {
      if (!isActionName(name)) throw new Error(`Unknown action: ${name}`);
      if (this.definitions.has(name)) throw new Error(`Action ${name} is registered twice`);
      this.definitions.set(name, action);
    }
  }

  has(name: string): name is ActionName {
    return !!this.definitions.get(name as ActionName)?.run;
  }

  /** The actions that run. */
  names(): ActionName[] {
    return [...this.definitions].filter(([, action]) => action.run).map(([name]) => name);
  }

  /** The handler itself, for controls that run it directly (History box, status-bar zoom). */
  handler(name: ActionName): ActionHandler {
    const run = this.definitions.get(name)?.run;
    if (!run) throw new Error(`Unknown action: ${name}`);
    return run;
  }

  /**
   * The enabling state of an action's controls, or null when the refresh
   * leaves them alone. An action that does not run in this editor is never
   * offered: its controls are disabled.
   */
  enabled(name: string): boolean | null {
    const action = this.definitions.get(name as ActionName);
    if (!action?.run) return false;
    if (!action.enabled) return null;
    return !this.recording() && action.enabled();
  }

  /** The one entry point; refuses editing while recording with a status message, not a failure. */
  readonly run: RunAction = async (name, ...args) => {
    const action = this.definitions.get(name as ActionName);
    if (!action?.run) throw new Error(`Unknown action: ${name}`);
    if (this.recording() && !action.whileRecording) {
      this.setStatus(stopRecordingToEdit);
      return undefined;
    }
    return action.run(...args);
  };

  /** Runs an action from a click or a key: a failure becomes a status message, each of several its own. */
  trigger(name: string, ...args: unknown[]): Promise<void> {
    return this.run(name, ...args).then(
      () => undefined,
      (error) => {
        const failures = error instanceof AggregateError ? error.errors : [error];
        for (const failure of failures) this.setStatus(failureMessage(failure), { failure: true });
      },
    );
  }

  /** The table view of the handlers, as the debug global shows them. */
  table(): Record<string, ActionHandler> {
    return Object.fromEntries(this.names().map((name) => [name, this.handler(name)]));
  }
}

/**
 * One listener per control. The click goes no further, so a window handler
 * or an enclosing control never runs a second action for it.
 */
export function wireActions(
  registry: ActionRegistry,
  closeMenus: () => void,
  scope: Scope,
  root: ParentNode = document,
): void {
  for (const element of root.querySelectorAll<HTMLElement>("[data-action]")) {
    const name = element.dataset.action as string;
    scope.listen(element, "click", (event) => {
      event.stopPropagation();
      if (element.closest(".dropdown")) closeMenus();
      void registry.trigger(name);
    });
  }
}
