'use strict';
// The TypeScript declarations: a real program compiles with tsc under strict settings and runs on
// the simulated camera; deliberate mistakes are rejected; the declared surface matches the module.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { moduleRoot, root, runScript, tempDir } = require('./helpers');

const tscBin = require.resolve('typescript/bin/tsc');
const usageSource = path.join(root, 'test', 'types', 'usage.ts');

const compilerOptions = {
  strict: true,
  target: 'ES2020',
  module: 'commonjs',
  moduleResolution: 'node10',
  types: ['node'],
  typeRoots: [path.join(root, 'node_modules', '@types')],
  // Resolves the package by name the way an application does: through package.json "types".
  baseUrl: root,
  paths: { 'lentora.js': [root] },
  noEmitOnError: true,
  skipLibCheck: false,
};

// A folder in which require('lentora.js') finds this checkout, for running compiled programs.
function packageLink() {
  const dir = tempDir('lentora-types-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(moduleRoot, path.join(dir, 'node_modules', 'lentora.js'), 'dir');
  return dir;
}

// Compiles in-memory sources (name -> text) in one program; returns the diagnostics per name.
function diagnose(sources) {
  const options = ts.convertCompilerOptionsFromJson(
    { ...compilerOptions, noEmit: true }, root).options;
  const dir = path.join(root, 'test', 'types');
  const files = new Map(Object.entries(sources).map(([name, text]) => [path.join(dir, name), text]));
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile.bind(host);
  const fileExists = host.fileExists.bind(host);
  const getSourceFile = host.getSourceFile.bind(host);
  host.readFile = (file) => files.get(file) ?? readFile(file);
  host.fileExists = (file) => files.has(file) || fileExists(file);
  host.getSourceFile = (file, language, ...rest) => files.has(file)
    ? ts.createSourceFile(file, files.get(file), language)
    : getSourceFile(file, language, ...rest);
  const program = ts.createProgram([...files.keys()], options, host);
  const global = program.getGlobalDiagnostics().concat(program.getOptionsDiagnostics());
  assert.deepEqual(global.map(format), [], 'the compiler setup itself is sound');
  const result = {};
  for (const [file] of files) {
    const source = program.getSourceFile(file);
    result[path.basename(file)] = program.getSyntacticDiagnostics(source)
      .concat(program.getSemanticDiagnostics(source));
  }
  return result;
}

function format(diagnostic) {
  const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
  if (!diagnostic.file)
    return `TS${diagnostic.code}: ${text}`;
  const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
  return `line ${line + 1} TS${diagnostic.code}: ${text}`;
}

test('the sample program compiles with tsc --strict and runs on the simulated camera', async () => {
  const dir = packageLink();
  const outDir = path.join(dir, 'out');
  const tsconfig = path.join(dir, 'tsconfig.json');
  fs.writeFileSync(tsconfig, JSON.stringify({
    compilerOptions: { ...compilerOptions, outDir, rootDir: path.dirname(usageSource) },
    files: [usageSource],
  }));
  const tsc = spawnSync(process.execPath, [tscBin, '-p', tsconfig], { encoding: 'utf8' });
  assert.equal(tsc.status, 0, `tsc rejected the sample program:\n${tsc.stdout}${tsc.stderr}`);

  const compiled = fs.readFileSync(path.join(outDir, 'usage.js'), 'utf8');
  const result = await runScript(compiled, { env: { NODE_PATH: path.join(dir, 'node_modules') } });
  assert.equal(result.code, 0, `stdout:\n${result.stdout}\nstderr:\n${result.stderr}`);
  const report = JSON.parse(result.stdout.trim().split('\n').pop());
  // What the declarations promise is what the module hands over.
  assert.equal(report.timestampType, 'bigint');
  assert.equal(report.sequenceType, 'number');
  assert.equal(report.exposureType, 'number');
  assert.equal(report.jpegStartsWithSoi, true);
  assert.equal(report.rgbLength, 320 * 240 * 3);
  assert.equal(report.daylight, 'daylight');
  assert.equal(typeof report.exposureDefault, 'number');
  assert.equal(report.controls.awbMode, 5);
  assert.equal(report.controls.targetFps, 30);
  assert.ok(!('afTrigger' in report.controls));
});

// Each case is a small program with one mistake; it must fail with exactly the error given.
const prelude = `import { Camera, CameraEvent, controls } from 'lentora.js';
declare const camera: Camera;
declare const event: CameraEvent;
`;
const mistakes = [
  { name: 'unknown stream type', code: `new Camera({ streams: [{ type: 'yuv' }] });`, error: 2322 },
  { name: 'width as text', code: `new Camera({ streams: [{ type: 'jpeg', width: '640' }] });`, error: 2322 },
  { name: 'stream without type', code: `new Camera({ streams: [{ width: 640 }] });`, error: 2741 },
  { name: 'constructor without configuration', code: `new Camera();`, error: 2554 },
  { name: 'queue size as text', code: `new Camera({ jpegEncoderQueueSize: '4' });`, error: 2322 },
  { name: 'thread count as text', code: `new Camera({ jpegEncoderThreads: '4' });`, error: 2322 },
  { name: 'misspelt control', code: `camera.setControls({ exposuretime: 100 });`, error: 2561 },
  { name: 'brightness as text', code: `camera.setControls({ brightness: '0.5' });`, error: 2322 },
  { name: 'mode outside its enumeration', code: `camera.setControls({ awbMode: 9 });`, error: 2322 },
  { name: 'mode of another enumeration', code: `camera.setControls({ afMode: controls.AwbMode.CUSTOM });`, error: 2322 },
  { name: 'one colour gain', code: `camera.setControls({ colourGains: [1.5] });`, error: 2322 },
  { name: 'setControls without argument', code: `camera.setControls();`, error: 2554 },
  { name: 'unknown event name', code: `camera.on('data', () => {});`, error: 2345 },
  { name: 'handler without event name', code: `camera.on(() => {});`, error: 2554 },
  { name: 'frame read before narrowing on type', code: `event.frame.data;`, error: 2339 },
  { name: 'error text read from a frame event', code: `if (event.type === 'frame') event.error;`, error: 2339 },
  { name: 'timestamp taken as a number', code: `if (event.type === 'frame') { const t: number = event.frame.timestamp; }`, error: 2322 },
  { name: 'camera chosen by an object', code: `new Camera({ camera: { id: 'x' } });`, error: 2322 },
  { name: 'list called on an instance', code: `camera.list();`, error: 2576 },
  { name: 'model used unchecked', code: `Camera.list()[0].model.length;`, error: 2532 },
  { name: 'metadata used unchecked', code: `if (event.type === 'frame') event.frame.metadata.lux;`, error: 18048 },
  { name: 'metadata option as text', code: `new Camera({ metadata: 'yes' });`, error: 2322 },
  { name: 'afTrigger read back', code: `camera.getControls().afTrigger;`, error: 2339 },
  { name: 'optional range used unchecked', code: `camera.getCapabilities().lensPosition.min;`, error: 2532 },
  { name: 'enumeration member assigned', code: `controls.AwbMode.CUSTOM = 3;`, error: 2540 },
  { name: 'stop expected to return a value', code: `const ok: boolean = camera.stop();`, error: 2322 },
  { name: 'a method the class does not have', code: `camera.pause();`, error: 2339 },
];

test('deliberate mistakes are rejected with the expected error', () => {
  const sources = {};
  mistakes.forEach((m, i) => { sources[`mistake${i}.ts`] = prelude + m.code + '\n'; });
  const diagnostics = diagnose(sources);
  const wrongLine = prelude.split('\n').length;
  mistakes.forEach((m, i) => {
    const found = diagnostics[`mistake${i}.ts`];
    assert.deepEqual(found.map((d) => `line ${d.file.getLineAndCharacterOfPosition(d.start).line + 1} TS${d.code}`),
      [`line ${wrongLine} TS${m.error}`], `${m.name}: ${found.map(format).join('; ') || 'accepted'}`);
  });
});

test('the declared surface is exactly what the module exports', () => {
  const lentora = require(moduleRoot);
  const proto = lentora.Camera.prototype;
  const methods = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor').map((n) => `'${n}'`);
  for (const symbol of Object.getOwnPropertySymbols(proto)) {
    assert.equal(symbol, Symbol.dispose, 'the one symbol-keyed method');
    methods.push('typeof Symbol.dispose');
  }
  const union = (names) => names.map((n) => n.startsWith('typeof') ? n : `'${n}'`).join(' | ') || 'never';
  const source = `import * as lentora from 'lentora.js';
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
const runtimeControls = ${JSON.stringify(lentora.controls)} as const;
const enumerations: Equal<typeof runtimeControls, typeof lentora.controls> = true;
const exportsMatch: Equal<keyof typeof lentora, ${union(Object.keys(lentora))}> = true;
const methodsMatch: Equal<keyof lentora.Camera, ${methods.join(' | ')}> = true;
`;
  const diagnostics = diagnose({ 'surface.ts': source })['surface.ts'];
  assert.deepEqual(diagnostics.map(format), []);
});

test('the examples type-check against the declarations', () => {
  const examples = fs.readdirSync(path.join(root, 'examples'))
    .filter((name) => name.endsWith('.js'))
    .map((name) => path.join(root, 'examples', name));
  // JavaScript is checked the way an editor checks it: the module's types, no strict mode, and
  // the language level of the oldest Node.js the package supports (20).
  const options = ts.convertCompilerOptionsFromJson({
    ...compilerOptions, target: 'ES2022', strict: false, allowJs: true, checkJs: true, noEmit: true,
  }, root).options;
  const program = ts.createProgram(examples, options);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  assert.deepEqual(diagnostics.map((d) => `${d.file ? path.basename(d.file.fileName) : ''} ${format(d)}`), []);
});

test('the README\'s TypeScript example compiles', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('\n## TypeScript\n'));
  const block = /```ts\n([\s\S]*?)```/.exec(section);
  assert.ok(block, 'no ts block under "TypeScript"');
  const diagnostics = diagnose({ 'readme.ts': block[1] })['readme.ts'];
  assert.deepEqual(diagnostics.map(format), []);
});

test('the README\'s TypeScript example type-checks under module nodenext as an ES module and as CommonJS', (t) => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const block = /```ts\n([\s\S]*?)```/.exec(readme.slice(readme.indexOf('\n## TypeScript\n')))[1];
  // An application folder that finds the package by name, through its exports map.
  const dir = tempDir('lentora-nodenext-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'lentora.js'), 'dir');
  const files = ['readme.mts', 'readme.cts'].map((name) => path.join(dir, name));
  for (const file of files) fs.writeFileSync(file, block);
  const options = ts.convertCompilerOptionsFromJson({
    strict: true, target: 'ES2022', module: 'nodenext', moduleResolution: 'nodenext',
    types: ['node'], typeRoots: [path.join(root, 'node_modules', '@types')], noEmit: true,
  }, dir).options;
  const program = ts.createProgram(files, options);
  assert.deepEqual(ts.getPreEmitDiagnostics(program).map((d) =>
    `${d.file ? path.basename(d.file.fileName) : ''} ${format(d)}`), []);
});
