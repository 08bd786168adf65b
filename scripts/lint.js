#!/usr/bin/env node
// Lint and format checks, run by the test command: ESLint over the JavaScript and clang-format
// (the repository's .clang-format) over the C++, both without changing a file.
// `node scripts/lint.js --fix` applies what both can fix.
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const fix = process.argv.includes('--fix');

function run(cmd, args) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`lint: cannot run ${cmd}: ${result.error.message}`);
    return 1;
  }
  return result.status ?? 1;
}

// The C++ sources git knows of, tracked or new (an ignored build folder is left out).
const listed = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '*.cc', '*.h'],
  { cwd: root, encoding: 'utf8' });
const cpp = listed.status === 0 ? listed.stdout.split('\n').filter(Boolean) : [];

let failed = 0;
failed |= run(process.execPath, [path.join(root, 'node_modules', 'eslint', 'bin', 'eslint.js'),
  ...(fix ? ['--fix'] : []), '.']) !== 0;
if (cpp.length > 0)
  failed |= run('clang-format', fix ? ['-i', ...cpp] : ['--dry-run', '-Werror', ...cpp]) !== 0;
if (failed)
  console.error('lint: problems found; `node scripts/lint.js --fix` mends what can be mended by rule');
else
  console.log(`lint: ESLint and clang-format (${cpp.length} C++ files) found nothing`);
process.exit(failed ? 1 : 0);
