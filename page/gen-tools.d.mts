// Types of the generator's checks, for its tests.
export interface TableTool {
  name: string;
  runs?: string;
  handler?: string;
  pageCommand?: string;
  inputSchema: { properties: Record<string, unknown>; required: string[] };
}
export function tableProblems(
  table: readonly TableTool[],
  facts?: { minSampleRate: number; maxSampleRate: number },
): string[];
export function guideProblems(guide: string, table: readonly TableTool[]): string[];
export function catalogueText(table: readonly TableTool[]): string;
export interface EffectEntry {
  name: string;
  db?: { minimum: number; maximum: number; default?: number };
}
export function readEffectTable(file?: string): EffectEntry[];
export function effectProblems(table: readonly TableTool[], guide: string, effects?: readonly EffectEntry[]): string[];
