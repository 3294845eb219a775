import type { Scope } from "./scope";

/** How long a status message stays before it fades. */
export const statusFadeMs = 2500;

export interface StatusOptions {
  /**
   * A failure stays until the user's next key or click, and what comes
   * meanwhile is shown after it on the same line: a failure at start-up or
   * behind a later success would otherwise go unseen.
   */
  failure?: boolean;
  /**
   * A notice is seen for its whole time: a message that comes meanwhile (the
   * result of the work that caused it) is shown after it on the same line.
   */
  notice?: boolean;
}

export type SetStatus = (text: string, options?: StatusOptions) => void;

/**
 * The status-bar message: shown at once, replacing the previous one, and
 * faded 2500 ms later (the style makes it transparent over 0.4 s). Failures
 * are held until the user acts, drawn in the danger colour and announced as
 * alerts, so that they never pass for a success. The full text is also the
 * element's tooltip (every failure held, one a line), so a long one can be
 * read whole.
 */
export class StatusBar {
  private cancelTimer: (() => void) | null = null;
  /** The failures shown since the user's last action, oldest first. */
  private held: string[] = [];
  /** Which message is on display: a progress report ends only its own. */
  private shown = 0;
  /** The notice still within its time, and the end of that time. */
  private notice: string | null = null;
  private cancelNotice: (() => void) | null = null;
  /** The message shown after a held failure, if any. */
  private after: HTMLElement | null = null;

  constructor(
    private readonly element: HTMLElement,
    private readonly scope: Scope,
    /** Where the user's next action is heard: the page's window. */
    source?: EventTarget,
  ) {
    if (!source) return;
    // Capture: the action a key or click starts may itself fail, and that failure must stay.
    scope.listen(source, "pointerdown", () => this.userActed(), { capture: true });
    scope.listen(source, "keydown", () => this.userActed(), { capture: true });
  }

  readonly show: SetStatus = (text, options = {}) => {
    if (options.failure) {
      this.endNotice();
      this.held.push(text);
      this.display(text, this.held.join("\n"));
      return;
    }
    if (options.notice) this.endNotice();
    const line = this.withNotice(text);
    if (options.notice) {
      this.notice = text;
      this.cancelNotice = this.scope.timeout(() => {
        this.notice = null;
        this.cancelNotice = null;
      }, statusFadeMs);
    }
    this.display(line, line);
    if (this.held.length === 0) this.fadeLater();
  };

  /**
   * Says what long work is doing until the returned function is called, and
   * fades then: the text would be wrong once the work is over. A held
   * failure stays in front of it, and a message that came meanwhile is left
   * alone.
   */
  progress(text: string): () => void {
    const line = this.withNotice(text);
    const id = this.display(line, line);
    return () => {
      if (this.shown !== id) return;
      this.cancelFade();
      if (this.held.length === 0) this.element.classList.add("fade");
      else this.dropAfter();
    };
  }

  /** A key or click: held failures fade from now on like any message. */
  userActed(): void {
    if (this.held.length === 0) return;
    this.held = [];
    this.fadeLater();
  }

  private withNotice(text: string): string {
    return this.notice === null ? text : `${this.notice} ${text}`;
  }

  private endNotice(): void {
    this.cancelNotice?.();
    this.cancelNotice = null;
    this.notice = null;
  }

  /**
   * Shows `text`; while failures are held the latest one stays in front of
   * it, so that what follows a failure is seen without hiding it.
   */
  private display(text: string, tip: string): number {
    const failure = this.held.at(-1) ?? null;
    const alone = failure === null || failure === text;
    // The live region's kind is set before its text, so the change is read out as this kind.
    this.element.setAttribute("role", failure !== null ? "alert" : "status");
    this.element.setAttribute("aria-live", failure !== null ? "assertive" : "polite");
    this.element.classList.toggle("failure", failure !== null);
    this.after = null;
    if (alone) {
      this.element.textContent = text;
      this.element.dataset.tip = tip;
    } else {
      // The message after the failure keeps the ordinary colour: it is no failure itself.
      this.after = this.element.ownerDocument.createElement("span");
      this.after.className = "after-failure";
      this.after.textContent = ` ${text}`;
      this.element.replaceChildren(failure, this.after);
      this.element.dataset.tip = [...this.held, tip].join("\n");
    }
    this.element.classList.remove("fade");
    this.cancelFade();
    return ++this.shown;
  }

  /** Leaves the held failure alone on the line, as it was before the message after it. */
  private dropAfter(): void {
    if (!this.after) return;
    this.after.remove();
    this.after = null;
    this.element.dataset.tip = this.held.join("\n");
  }

  private fadeLater(): void {
    this.cancelFade();
    this.cancelTimer = this.scope.timeout(() => {
      this.cancelTimer = null;
      this.element.classList.add("fade");
    }, statusFadeMs);
  }

  private cancelFade(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
  }
}

/** The text of a failure: its message when it has one, else the value itself. */
export function failureMessage(error: unknown): string {
  if (
    error !== null &&
    typeof error === "object" &&
    "message" in error &&
    typeof (error as { message: unknown }).message === "string"
  ) {
    return (error as { message: string }).message;
  }
  return String(error);
}
