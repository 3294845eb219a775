// The tool catalogue and the agent guide, taken from agent/ when the page is
// built, so the dialog shows exactly what --list and --guide print.

import tools from "../../../agent/tools.json";
import guideText from "../../../agent/AGENTS.md?raw";

export interface ToolEntry {
  name: string;
  description: string;
}

export const toolCatalogue: readonly ToolEntry[] = tools;
export const agentGuide: string = guideText;
