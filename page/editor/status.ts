/** How long a status message stays before it fades. */
export const statusFadeMs = 2500;

export interface StatusOptions {
  /** Never fades: for a message the user may not be looking for yet, such as a file at start-up that failed. */
  keep?: boolean;
}

export type SetStatus = (text: string, options?: StatusOptions) => void;

/**
 * The status-bar message: shown at once, replacing the previous one, and
 * faded 2500 ms later (the style makes it transparent over 0.4 s) unless it
 * is kept. The text stays until the next message.
 */
export function createStatus(element: HTMLElement): SetStatus {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return (text, options = {}) => {
    element.textContent = text;
    element.classList.remove("fade");
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (options.keep) return;
    timer = setTimeout(() => {
      timer = null;
      element.classList.add("fade");
    }, statusFadeMs);
  };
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
