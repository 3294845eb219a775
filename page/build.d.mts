// Types of the page build's helpers, for its tests.
export function filesUnder(root: string, skip?: readonly string[]): string[];
export function digest(root: string, names: readonly string[]): string;
export function syncFolder(source: string, target: string): string[];
