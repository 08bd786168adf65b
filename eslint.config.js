'use strict';
// ESLint for every JavaScript file of the project: the recommended rules, and one layout
// (two-space indentation, single quotes, semicolons).

const js = require('@eslint/js');
const stylistic = require('@stylistic/eslint-plugin');
const globals = require('globals');
const childPrograms = require('./scripts/eslint-child-programs');

module.exports = [
  { ignores: ['node_modules/', 'build/', 'build-*/', '.cache/'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.mjs', '**/*.cjs'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    plugins: { '@stylistic': stylistic },
    rules: {
      '@stylistic/indent': ['error', 2, { SwitchCase: 1 }],
      '@stylistic/quotes': ['error', 'single', { avoidEscape: true, allowTemplateLiterals: 'always' }],
      '@stylistic/semi': ['error', 'always'],
      '@stylistic/no-trailing-spaces': 'error',
      '@stylistic/eol-last': 'error',
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
  { files: ['**/*.mjs'], languageOptions: { sourceType: 'module' } },
  // The programs the suites run in child processes, written as template literals, are linted as
  // programs of their own: the recommended rules, less those an interpolated piece of code can
  // make wrong (a name used only there looks unused); their layout is the literal's.
  { files: ['test/js/**/*.test.js'], processor: childPrograms },
  {
    files: ['test/js/**/*.test.js/*.js'],
    linterOptions: { reportUnusedDisableDirectives: 'off' },
    rules: {
      'no-unused-vars': 'off',
      'no-useless-assignment': 'off',
      '@stylistic/indent': 'off',
      '@stylistic/quotes': 'off',
      '@stylistic/semi': 'off',
      '@stylistic/no-trailing-spaces': 'off',
      '@stylistic/eol-last': 'off',
    },
  },
];
