import js from "@eslint/js";
import tseslint from "typescript-eslint";
import globals from "globals";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  // A parameter named with a leading underscore is there for its type only.
  { rules: { "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }] } },
  // Failures are Error objects, and a module is imported in one place.
  { rules: { "no-throw-literal": "error", "no-duplicate-imports": "error" } },
  // Build scripts run in Node.
  { files: ["**/*.mjs"], languageOptions: { globals: globals.node } },
  // Browser tests reach the page's debug objects, which have no types.
  {
    files: ["**/*.test.ts", "**/test-support/**"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
