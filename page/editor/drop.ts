// Files dragged onto the window: the stage shows it is a target, and a drop
// hands the files to the workflow. The shell takes no file drops itself.

import type { Scope } from "./scope";

export function installFileDrop(stage: HTMLElement, scope: Scope, openDropped: (files: File[]) => unknown): void {
  const carriesFiles = (event: DragEvent) => event.dataTransfer?.types.includes("Files") ?? false;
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
    void openDropped(Array.from(event.dataTransfer?.files ?? []));
  });
}
