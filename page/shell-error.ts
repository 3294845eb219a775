/**
 * A failure of the desktop program, or of the way to it. Its message is the
 * program's own text, unchanged, and so is the error as a string.
 */
export class ShellError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "ShellError";
  }

  override toString(): string {
    return this.message;
  }
}

/** A ShellError with the text of whatever `error` is. */
export function shellError(error: unknown): ShellError {
  if (error instanceof ShellError) return error;
  return new ShellError(error instanceof Error ? error.message : String(error));
}
