// The files being opened: each says so in the status bar and, the latest of
// them, on an empty view until it ends, so a long open never looks idle.

/** Shows a text until the returned function is called. */
export type Progress = (text: string) => () => void;

export class Openings {
  /** The texts of the files being opened, oldest first. */
  private readonly texts: string[] = [];

  constructor(
    private readonly progress: Progress,
    private readonly view: { setWaiting(text: string | null): void },
  ) {}

  /** A file being read and decoded, until the returned function is called. */
  begin(fileName: string): () => void {
    const text = `Opening ${fileName}\u2026`;
    const endStatus = this.progress(text);
    this.texts.push(text);
    this.view.setWaiting(text);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.texts.splice(this.texts.indexOf(text), 1);
      this.view.setWaiting(this.texts.at(-1) ?? null);
      endStatus();
    };
  }
}
