// A reporter for node --test that keeps the terminal short: one line per test file as it ends,
// then every failure in full (the test's path, its error with cause and stack, and what its file
// printed) and a closing count. scripts/test.js runs it beside Node's own reporter, which writes
// everything to the log file.
'use strict';

const path = require('node:path');
const util = require('node:util');

const root = path.resolve(__dirname, '..');

function relative(file) {
  return file ? path.relative(root, file) : '(no file)';
}

function newFile() {
  return { passed: 0, failed: 0, skipped: 0, failures: [], output: [], names: [], crash: undefined };
}

module.exports = async function* summaryReporter(source) {
  const files = new Map();
  const totals = {};
  const fileOf = (name) => {
    if (!files.has(name)) files.set(name, newFile());
    return files.get(name);
  };
  for await (const event of source) {
    const data = event.data ?? {};
    switch (event.type) {
      case 'test:start': {
        const file = fileOf(data.file);
        file.names[data.nesting] = data.name;
        file.names.length = data.nesting + 1;
        break;
      }
      case 'test:stdout':
      case 'test:stderr':
        fileOf(data.file).output.push(data.message);
        break;
      case 'test:pass':
      case 'test:fail': {
        if (data.details?.type === 'suite') break;
        const file = fileOf(data.file);
        if (data.skip !== undefined || data.todo !== undefined) file.skipped++;
        else if (event.type === 'test:pass') file.passed++;
        else {
          file.failed++;
          const names = file.names.slice(0, data.nesting);
          file.failures.push({ name: [...names, data.name].join(' > '), error: data.details?.error });
        }
        break;
      }
      case 'test:complete': {
      // The file itself completes last, named by its path; its tests' results may still be on
      // their way, so failures are printed in full at the end.
        if (data.nesting !== 0 || data.name !== data.file) break;
        const seconds = ((data.details?.duration_ms ?? 0) / 1000).toFixed(1);
        const failed = data.details?.error !== undefined;
        fileOf(data.file).crash = failed ? data.details.error : undefined;
        yield `  ${failed ? 'FAILED' : 'ok    '} ${relative(data.file)} (${seconds} s)\n`;
        break;
      }
      case 'test:diagnostic': {
        const match = data.nesting === 0 && /^(tests|pass|fail|cancelled|skipped|todo) (\d+)$/.exec(data.message);
        if (match) totals[match[1]] = Number(match[2]);
        break;
      }
    }
  }
  for (const [name, file] of files) {
    if (file.failed === 0 && file.crash === undefined) continue;
    yield `\n${relative(name)}: ${file.passed} passed, ${file.failed} failed\n`;
    for (const failure of file.failures) {
      yield `\n  not ok: ${failure.name}\n`;
      yield util.inspect(failure.error?.cause ?? failure.error, { depth: 6 }).replace(/^/gm, '    ') + '\n';
    }
    if (file.failures.length === 0)
      yield util.inspect(file.crash, { depth: 6 }).replace(/^/gm, '    ') + '\n';
    if (file.output.length > 0) {
      yield `\n  what ${relative(name)} printed:\n`;
      yield file.output.join('').replace(/^/gm, '    ') + '\n';
    }
  }
  const failed = (totals.fail ?? 0) + (totals.cancelled ?? 0);
  yield `node: ${totals.pass ?? 0} passed, ${failed} failed, ${(totals.skipped ?? 0) + (totals.todo ?? 0)} skipped\n`;
};
