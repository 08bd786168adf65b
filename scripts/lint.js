#!/usr/bin/env node
// Lint checks, run by the test command: ESLint over the JavaScript, without changing a file.
// `node scripts/lint.js --fix` applies what can be fixed by rule.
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

let failed = 0;
failed |= run(process.execPath, [path.join(root, 'node_modules', 'eslint', 'bin', 'eslint.js'), ...(fix ? ['--fix'] : []), '.']) !== 0;
if (failed)
  console.error('lint: problems found; `node scripts/lint.js --fix` mends what can be mended by rule');
else
  console.log('lint: ESLint found nothing');
process.exit(failed ? 1 : 0);
