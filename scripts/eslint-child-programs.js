'use strict';
// An ESLint processor for the test suites: the programs they run in child processes are written
// as template literals (`runCamera(\`...\`)`), which ESLint would otherwise see as strings. Each
// such literal is handed to ESLint as a program of its own, with the names its prelude declares
// (the suite's `prelude`, or camera_fixture.js's for runCamera) as globals, each `${...}` as the
// placeholder `__interpolation`, and the whole wrapped in an async function (the programs use
// await and return at their top level). Messages are mapped back to the literal's lines.

const fs = require('node:fs');
const path = require('node:path');
const espree = require('espree');

// The functions whose first argument is a child program; runCamera's programs follow
// camera_fixture.js's prelude.
const RUNNERS = new Set(['runCamera', 'runScript', 'runChild', 'run']);
const PARSE = { ecmaVersion: 2024, sourceType: 'script', loc: true, range: true };

function walk(node, visit) {
  if (!node || typeof node.type !== 'string') return;
  visit(node);
  for (const key of Object.keys(node)) {
    if (key === 'parent') continue;
    const value = node[key];
    if (Array.isArray(value)) value.forEach((child) => walk(child, visit));
    else if (value && typeof value.type === 'string') walk(value, visit);
  }
}

// The literal's text as the child receives it, with each interpolation as a placeholder: an
// expression (a statement where it stands alone on its line), or nothing where the interpolation
// is a fragment of its own (an optional `key: value,` in an object, say). A placeholder that the
// parser stumbles on is tried in its next form.
const WRAP = '(async () => {\n';
function programText(literal) {
  const quasis = literal.quasis.map((q) => q.value.cooked ?? q.value.raw);
  const forms = quasis.slice(1).map((q, i) => {
    const alone = /(^|\n)[ \t]*$/.test(quasis[i]) && /^[ \t]*(\n|$)/.test(q);
    return alone ? ['__interpolation;', '__interpolation', ''] : ['__interpolation', ''];
  });
  const choice = forms.map(() => 0);
  for (;;) {
    let text = quasis[0];
    const spans = [];
    forms.forEach((form, i) => {
      spans.push(text.length);
      text += form[choice[i]] + quasis[i + 1];
    });
    const error = parseError(text);
    if (!error) return text;
    // The placeholder the error is at, or the one just before it (only blanks between).
    const at = error.index - WRAP.length;
    const k = spans.findIndex((start, i) => start <= at &&
      /^\s*$/.test(text.slice(start + forms[i][choice[i]].length, at)) &&
      (start === at || start + forms[i][choice[i]].length <= at));
    if (k < 0 || choice[k] + 1 >= forms[k].length) return text; // ESLint reports the error
    choice[k]++;
  }
}

function parseError(text) {
  try {
    espree.parse(`${WRAP}${text}\n})();`, PARSE);
    return null;
  } catch (error) {
    return error;
  }
}

function declaredNames(text) {
  let ast;
  try {
    ast = espree.parse(text, PARSE);
  } catch {
    return [];
  }
  const names = [];
  const bind = (pattern) => walk(pattern, (node) => {
    if (node.type === 'Identifier' && pattern.type !== 'MemberExpression') names.push(node.name);
  });
  for (const statement of ast.body) {
    if ((statement.type === 'FunctionDeclaration' || statement.type === 'ClassDeclaration') && statement.id)
      names.push(statement.id.name);
    if (statement.type === 'VariableDeclaration') statement.declarations.forEach((d) => bind(d.id));
  }
  return names;
}

// The names a file's `prelude` template literals declare.
function preludeNames(ast) {
  const names = [];
  walk(ast, (node) => {
    if (node.type === 'VariableDeclarator' && node.id.type === 'Identifier' && /prelude/i.test(node.id.name) &&
        node.init?.type === 'TemplateLiteral')
      names.push(...declaredNames(programText(node.init)));
  });
  return names;
}

let fixtureNames;
function cameraFixtureNames(dir) {
  if (!fixtureNames) {
    const file = path.join(dir, 'camera_fixture.js');
    fixtureNames = fs.existsSync(file) ? preludeNames(espree.parse(fs.readFileSync(file, 'utf8'), PARSE)) : [];
  }
  return fixtureNames;
}

const blocksOf = new Map();

function preprocess(text, filename) {
  let ast;
  try {
    ast = espree.parse(text, PARSE);
  } catch {
    return [text]; // ESLint reports the file's own syntax error
  }
  const local = preludeNames(ast);
  const blocks = [];
  walk(ast, (node) => {
    if (node.type !== 'CallExpression' || node.callee.type !== 'Identifier' || !RUNNERS.has(node.callee.name))
      return;
    const literal = node.arguments[0];
    if (literal?.type !== 'TemplateLiteral') return;
    const globals = node.callee.name === 'runCamera' ? cameraFixtureNames(path.dirname(filename)) : local;
    // The prelude's names are there whether a program uses them or not.
    const header = `/* global __interpolation${globals.map((n) => `, ${n}`).join('')} */ (async () => { ` +
      '// eslint-disable-line no-unused-vars\n';
    blocks.push({
      text: `${header}${programText(literal)}\n})();\n`,
      filename: `${blocks.length}.js`,
      line: literal.loc.start.line,
      column: literal.loc.start.column + 1,
    });
  });
  blocksOf.set(filename, blocks);
  return [text, ...blocks.map(({ text: blockText, filename: name }) => ({ text: blockText, filename: name }))];
}

function postprocess(messageLists, filename) {
  const blocks = blocksOf.get(filename) ?? [];
  blocksOf.delete(filename);
  const [own, ...inBlocks] = messageLists;
  const mapped = inBlocks.flatMap((messages, i) => messages.map((message) => {
    const block = blocks[i];
    const line = Math.max(message.line - 1, 1); // the header line comes first
    return {
      ...message,
      message: `${message.message} (in the child program at line ${block.line})`,
      line: block.line + line - 1,
      column: line === 1 ? block.column + message.column : message.column,
      endLine: undefined,
      endColumn: undefined,
      fix: undefined,
    };
  }));
  return [...own, ...mapped];
}

module.exports = { meta: { name: 'child-programs' }, preprocess, postprocess, supportsAutofix: true };
