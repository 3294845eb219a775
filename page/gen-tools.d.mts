// Types of the generator's checks, for its tests.
export interface TableTool {
  name: string;
  runs?: string;
  handler?: string;
  pageCommand?: string;
  inputSchema: { properties: Record<string, unknown>; required: string[] };
}
export function tableProblems(table: readonly TableTool[], facts?: { minSampleRate: number; maxSampleRate: number }): string[];
export function guideProblems(guide: string, table: readonly TableTool[]): string[];
export function catalogueText(table: readonly TableTool[]): string;
