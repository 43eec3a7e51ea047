'use strict';
// A test that runs one of the system's programs names it, and the Debian
// package that brings it, when it is missing, instead of failing on a bare
// ENOENT or being skipped on a machine where nobody installed it by hand.
const fs = require('fs');
const path = require('path');

function onPath(program) {
  if (program.includes('/')) return fs.existsSync(program);
  return (process.env.PATH || '/usr/bin:/bin').split(':').some((dir) => {
    if (!dir) return false;
    try { fs.accessSync(path.join(dir, program), fs.constants.X_OK); return true; } catch (e) { return false; }
  });
}

function requireProgram(program, pkg) {
  if (!onPath(program)) {
    throw new Error(`the program '${program}' is not installed (Debian package ${pkg}; tools/deps.sh installs it)`);
  }
  return program;
}

module.exports = { requireProgram };
