// The linter's rules for the control page: ESLint's recommended rules over ui/, its modules
// run in a browser and its bridge scripts (ui/bridge/), which the shells run as plain
// scripts. Run from the top of the checkout, where the patterns start:
//   tests/page/node_modules/.bin/eslint -c tests/page/eslint.config.mjs ui   (npm run lint)
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    files: ["ui/**/*.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: globals.browser,
    },
  },
  {
    files: ["ui/bridge/*.js"],
    languageOptions: { sourceType: "script" },
  },
];
