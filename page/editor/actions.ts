// Every command of the editor has one name. The registry holds, for each
// name, its handler, its enabling rule and whether it runs while recording;
// menus, buttons, enabling, shortcuts and automation all read it.

import { failureMessage, type SetStatus } from "./status";

export const actionNames = [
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
  "silence-selection",
  "select-all",
  "select-none",
  "zoom-in",
  "zoom-out",
  "zoom-fit",
  "zoom-selection",
  "compare-waveforms",
  "generate-tone",
  "generate-silence",
  "amplify",
  "normalize",
  "fade-in",
  "fade-out",
  "reverse",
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

export type ActionName = (typeof actionNames)[number];

export function isActionName(name: string): name is ActionName {
  return (actionNames as readonly string[]).includes(name);
}

export type ActionHandler = (...args: unknown[]) => unknown;

export interface ActionSpec {
  /** Absent while the action's module has not arrived yet: its controls follow the rule, running it fails. */
  run?: ActionHandler;
  /**
   * When the action's controls are enabled; they are disabled as well while a
   * recording runs. Without a rule the controls are never disabled by the
   * enabling refresh (their own Part may still manage them).
   */
  enabled?: () => boolean;
  /** Runs while a recording runs; every other action is refused then. */
  whileRecording?: boolean;
}

export type ActionEntries = Partial<Record<ActionName, ActionSpec>>;
export type RunAction = (name: string, ...args: unknown[]) => Promise<unknown>;

export const stopRecordingToEdit = "Stop recording before editing sounds.";

export class ActionRegistry {
  private readonly specs = new Map<ActionName, ActionSpec>();

  constructor(
    private readonly recording: () => boolean,
    private readonly setStatus: SetStatus,
  ) {}

  /** Adds the actions a module owns; a name is owned by one module only. */
  add(entries: ActionEntries): void {
    for (const [name, spec] of Object.entries(entries) as [ActionName, ActionSpec][]) {
      if (!isActionName(name)) throw new Error(`Unknown action: ${name}`);
      if (this.specs.has(name)) throw new Error(`Action ${name} is registered twice`);
      this.specs.set(name, spec);
    }
  }

  has(name: string): name is ActionName {
    return !!this.specs.get(name as ActionName)?.run;
  }

  /** The actions that run. */
  names(): ActionName[] {
    return [...this.specs].filter(([, spec]) => spec.run).map(([name]) => name);
  }

  /** The handler itself, for controls that run it directly (History box, status-bar zoom). */
  handler(name: ActionName): ActionHandler {
    const run = this.specs.get(name)?.run;
    if (!run) throw new Error(`Unknown action: ${name}`);
    return run;
  }

  /** The enabling state of an action's controls, or null when the refresh leaves them alone. */
  enabled(name: string): boolean | null {
    const spec = this.specs.get(name as ActionName);
    if (!spec || !spec.enabled) return null;
    return !this.recording() && spec.enabled();
  }

  /** The one entry point; refuses editing while recording with a status message, not a failure. */
  readonly run: RunAction = async (name, ...args) => {
    const spec = this.specs.get(name as ActionName);
    if (!spec?.run) throw new Error(`Unknown action: ${name}`);
    if (this.recording() && !spec.whileRecording) {
      this.setStatus(stopRecordingToEdit);
      return undefined;
    }
    return spec.run(...args);
  };

  /** Runs an action from a click or a key: a failure becomes a status message. */
  trigger(name: string, ...args: unknown[]): Promise<void> {
    return this.run(name, ...args).then(
      () => undefined,
      (error) => this.setStatus(failureMessage(error)),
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
export function wireActions(registry: ActionRegistry, closeMenus: () => void, root: ParentNode = document): void {
  for (const element of root.querySelectorAll<HTMLElement>("[data-action]")) {
    const name = element.dataset.action as string;
    element.addEventListener("click", (event) => {
      event.stopPropagation();
      if (element.closest(".dropdown")) closeMenus();
      void registry.trigger(name);
    });
  }
}
