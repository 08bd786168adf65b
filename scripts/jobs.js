#!/usr/bin/env node
// How many jobs the scripts run at once (compile jobs, test processes): LENTORA_JOBS when it is
// set, otherwise the cores this process may run on (its CPU affinity), at most 8. Run as a
// program it prints the number, for the shell scripts.
'use strict';

const os = require('node:os');

// The number; a LENTORA_JOBS that is not a whole number from 1 ends the script, saying so.
function parallelJobs(env = process.env) {
  const given = env.LENTORA_JOBS;
  if (given === undefined || given === '')
    return Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 8));
  if (!/^[1-9][0-9]*$/.test(given)) {
    console.error(`lentora.js: LENTORA_JOBS must be a whole number from 1 (got ${JSON.stringify(given)})`);
    process.exit(2);
  }
  return Number(given);
}

module.exports = { parallelJobs };

if (require.main === module) console.log(parallelJobs());
