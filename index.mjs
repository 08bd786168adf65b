// lentora.js as an ES module: the same addon object as require('lentora.js'), with its two
// exports also available by name.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const lentora = require('./index.js');

export const { Camera, controls } = lentora;
export default lentora;
