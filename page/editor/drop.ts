// Files dragged onto the window: the stage shows it is a target, and a drop
// hands the files to the workflow. The shell takes no file drops itself.
//
// In the desktop program the web view lists no files for a drop from another
// program, only its URI list, and the shell passes the files on instead
// (`listenForDroppedFiles`): with `shellPassesFiles` a URI list marks a file
// drag, and the page's own drop event only keeps the view from opening the
// file.

import type { Scope } from "./scope";

export function installFileDrop(
  stage: HTMLElement,
  scope: Scope,
  openDropped: (files: File[]) => unknown,
  shellPassesFiles = false,
): void {
  const carriesFiles = (event: DragEvent) => {
    const types = event.dataTransfer?.types ?? [];
    return types.includes("Files") || (shellPassesFiles && types.includes("text/uri-list"));
  };
  scope.listen(window, "dragover", (event: DragEvent) => {
    event.preventDefault();
    if (carriesFiles(event)) stage.classList.add("drop-target");
  });
  scope.listen(window, "dragleave", (event: DragEvent) => {
    if (!event.relatedTarget) stage.classList.remove("drop-target");
  });
  scope.listen(window, "drop", (event: DragEvent) => {
    event.preventDefault();
    stage.classList.remove("drop-target");
    if (!shellPassesFiles) void openDropped(Array.from(event.dataTransfer?.files ?? []));
  });
}
