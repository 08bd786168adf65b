'use strict';
// Packaging: `npm pack` yields a tarball that carries the sources the build needs and no tests;
// installed into an empty folder it builds, and a smoke script run under lentora-sim from the
// installed package opens the simulated camera and receives a frame.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./helpers');

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

// The environment of a user's shell: nothing that points at this checkout's builds, that an npm
// script run would add, or that a sanitizer run preloads into every process.
function cleanEnv() {
	const env = {};
	const dropped = new Set(['LD_LIBRARY_PATH', 'LD_PRELOAD', 'NODE_PATH', 'NODE_OPTIONS', 'INIT_CWD']);
	for (const [key, value] of Object.entries(process.env)) {
		if (key.startsWith('npm_') || key.startsWith('LENTORA_') || /^[A-Z]+SAN_OPTIONS$/.test(key) ||
		    dropped.has(key))
			continue;
		env[key] = value;
	}
	return env;
}

function run(cmd, args, options) {
	return new Promise((resolve, reject) => {
		const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
		let stdout = '';
		let stderr = '';
		child.stdout.on('data', (d) => { stdout += d; });
		child.stderr.on('data', (d) => { stderr += d; });
		child.on('error', reject);
		child.on('close', (code) => resolve({ code, stdout, stderr }));
	});
}

const smokeScript = `'use strict';
const { Camera, controls } = require('lentora.js');
const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 }] });
camera.on('frame', (event) => {
	if (event.type === 'error') {
		console.error('camera error: ' + event.error);
		process.exit(1);
	}
	const { data, sequence } = event.frame;
	const jpeg = data[0] === 0xff && data[1] === 0xd8;
	camera.stop();
	console.log(JSON.stringify({ stream: event.stream, bytes: data.length, jpeg, sequence,
		awbCustom: controls.AwbMode.CUSTOM }));
	process.exit(0);
});
if (!camera.start())
	console.error('start returned false');
`;

test('npm pack yields a package that installs, builds and captures a frame', { timeout: 15 * 60 * 1000 }, async () => {
	const work = tempDir('lentora-pack-');
	const env = cleanEnv();
	const pack = await run(npm, ['pack', '--json', '--pack-destination', work], { cwd: root, env });
	assert.equal(pack.code, 0, pack.stderr);
	const [info] = JSON.parse(pack.stdout);
	const files = info.files.map((f) => f.path);

	// What the build needs is in; tests, benchmarks and build output are not.
	for (const needed of ['package.json', 'README.md', 'index.js', 'index.d.ts', 'CMakeLists.txt',
		'bin/lentora-sim', 'scripts/build.js', 'scripts/setup', 'lcam/CMakeLists.txt',
		'lcam/camera_manager.h', 'binding/CMakeLists.txt', 'binding/module.cc',
		'sim/CMakeLists.txt', 'examples/snapshot.js', 'examples/mjpeg-server.js',
		'examples/mjpeg-server/index.html'])
		assert.ok(files.includes(needed), `${needed} is missing from the package`);
	const isTestFile = (name) => /(^|\/)test_|_test\./.test(name);
	for (const dir of ['lcam', 'binding', 'sim']) {
		const onDisk = fs.readdirSync(path.join(root, dir))
			.filter((f) => /\.(cc|h|txt|py|js)$/.test(f) && !isTestFile(f));
		for (const file of onDisk)
			assert.ok(files.includes(`${dir}/${file}`), `${dir}/${file} is missing from the package`);
	}
	const unwanted = files.filter((f) => isTestFile(f) ||
		/^(test|bench|build[^/]*|node_modules|\.ci|\.git)\//.test(f));
	assert.deepEqual(unwanted, []);
	const mode = info.files.find((f) => f.path === 'bin/lentora-sim').mode;
	assert.ok(mode & 0o100, 'bin/lentora-sim is executable');

	// An empty application folder installs the tarball; the dependencies come from the npm cache.
	const app = path.join(work, 'app');
	fs.mkdirSync(app);
	fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true }));
	const install = await run(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund',
		'--foreground-scripts', path.join(work, info.filename)], { cwd: app, env });
	assert.equal(install.code, 0, `npm install failed:\n${install.stdout}\n${install.stderr}`);
	const installed = path.join(app, 'node_modules', 'lentora.js');
	assert.ok(fs.existsSync(path.join(installed, 'build', 'lentora.js.node')), 'the addon was built');
	assert.ok(!fs.existsSync(path.join(installed, 'test')), 'no tests in the installed package');
	const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
	assert.ok(fs.existsSync(path.join(installed, manifest.types)), 'the declarations "types" names');

	fs.writeFileSync(path.join(app, 'smoke.js'), smokeScript);
	const smoke = await run(npm, ['exec', '--no', '--', 'lentora-sim', process.execPath, 'smoke.js'],
		{ cwd: app, env });
	assert.equal(smoke.code, 0, `smoke script failed:\n${smoke.stdout}\n${smoke.stderr}`);
	const report = JSON.parse(smoke.stdout.trim().split('\n').pop());
	assert.equal(report.stream, 'jpeg');
	assert.equal(report.jpeg, true);
	assert.ok(report.bytes > 100);
	assert.equal(report.awbCustom, 7);

	fs.rmSync(work, { recursive: true, force: true });
});
