import { describe, expect, it } from "vitest";
import { cliCommands } from "./agent-dialog";

describe("the command-line examples", () => {
  it.each([
    ["the default port", "http://127.0.0.1:47818/mcp", "ovra-cli -Tool get_state"],
    ["another port", "http://127.0.0.1:47900/mcp", "ovra-cli -Tool get_state -Port 47900"],
    ["the lowest port", "http://127.0.0.1:1/mcp", "ovra-cli -Tool get_state -Port 1"],
    ["no address known (a browser)", "", "ovra-cli -Tool get_state"],
  ])("name the port of %s only when it is not the default", (_, url, call) => {
    expect(cliCommands(url)).toBe(`ovra-cli -Help\n${call}`);
  });
});
