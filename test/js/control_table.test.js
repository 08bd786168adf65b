'use strict';
// One list of controls: the keys the addon reads and reports, the declarations in index.d.ts and
// the table in docs/api.md name the same controls, in the same order, with the same kinds of
// value.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { root, runScript } = require('./helpers');

// index.d.ts compiled once for every lookup: the compilation is most of this suite's time (under
// emulation half a minute).
let compiled;
function declarations() {
  if (!compiled) {
    const file = path.join(root, 'index.d.ts');
    const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
    compiled = { checker: program.getTypeChecker(), source: program.getSourceFile(file) };
  }
  return compiled;
}

// Each property of an interface of index.d.ts as [key, kind]: an enumeration's name, "number" or
// "pair" (the two colour gains).
function declared(interfaceName) {
  const { checker, source } = declarations();
  const node = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === interfaceName);
  assert.ok(node, `index.d.ts declares ${interfaceName}`);
  return node.members.map((member) => {
    // `| null`: the control can be handed back, which every control can.
    const text = member.type.getText(source).replace(/\s*\|\s*null$/, '');
    const type = checker.getTypeAtLocation(member.type);
    const kind = /^(ExposureMode|AfMode|AfTrigger|AwbMode)$/.test(text) ? text
      : checker.isTupleType(type) || /\[red: number, blue: number\]/.test(text) ? 'pair'
        : text === 'number' ? 'number' : `unexpected type ${text}`;
    return [member.name.getText(source), kind];
  });
}

// The rows of the controls table in docs/api.md, with the kind its unit column gives.
function documented() {
  const text = fs.readFileSync(path.join(root, 'docs', 'api.md'), 'utf8');
  const section = text.slice(text.indexOf('\n## Controls and their units\n'));
  const rows = section.split('\n').filter((line) => /^\| `\w+` \|/.test(line));
  return rows.map((row) => {
    const [key, unit] = row.split('|').slice(1, 3).map((cell) => cell.trim());
    const enumeration = /^`controls\.(\w+)`/.exec(unit);
    const kind = enumeration ? enumeration[1] : unit.startsWith('`[red, blue]`') ? 'pair' : 'number';
    return [key.replace(/`/g, ''), kind];
  });
}

test('the declarations and the documentation list the same controls with the same kinds', () => {
  const controls = declared('Controls');
  assert.deepEqual(documented(), controls);
  // getControls() reports every control but the one-shot afTrigger.
  assert.deepEqual(declared('AppliedControls'), controls.filter(([key]) => key !== 'afTrigger'));
});

test('the addon reads exactly the declared controls and reports them back', async () => {
  const keys = declared('Controls').map(([key]) => key);
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    // Which keys the configuration's controls and setControls() look for, in order.
    const asked = (record) => new Proxy(record, {
      getOwnPropertyDescriptor(target, key) { seen.push(key); return Reflect.getOwnPropertyDescriptor(target, key); },
    });
    let seen = [];
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }], controls: asked({}) });
    const fromConfig = seen;
    seen = [];
    camera.setControls(asked({}));
    const fromSetControls = seen;
    // Every control set at once comes back from getControls() once a request carried it.
    const all = { exposureMode: 0, exposureTime: 1000, analogueGain: 2, afMode: 0, afTrigger: 0,
      lensPosition: 1, awbMode: 1, colourGains: [1.5, 2], brightness: 0.25, contrast: 1.5,
      saturation: 0.5, sharpness: 1, targetFps: 60, jpegQuality: 70 };
    camera.setControls(all);
    let frames = 0;
    camera.on('frame', () => {
      if (++frames === 3) {
        const reported = Object.keys(camera.getControls());
        camera.stop();
        console.log(JSON.stringify({ fromConfig, fromSetControls, reported, given: Object.keys(all) }));
      }
    });
    camera.start();
  `);
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.deepEqual(report.given, keys, 'the script sets every declared control');
  assert.deepEqual(report.fromConfig, keys);
  assert.deepEqual(report.fromSetControls, keys);
  assert.deepEqual(report.reported, keys.filter((key) => key !== 'afTrigger'));
});
