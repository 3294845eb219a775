// The page's file service: chosen once, the first time the page asks for it,
// and the same from then on.

import { isDesktop } from "../shim";
import { browserFiles } from "./browser-files";
import { desktopFiles } from "./desktop-files";
import type { FileService } from "./files";

let chosen: FileService | null = null;

export function fileService(): FileService {
  chosen ??= isDesktop() ? desktopFiles : browserFiles;
  return chosen;
}
