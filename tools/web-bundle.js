#!/usr/bin/env node
/*
 * Builds the stored web bundles from web/bundles.json.
 *
 *   node tools/web-bundle.js OUT_DIR [--manifest FILE] [--copy-static]
 *   node tools/web-bundle.js --deps [--manifest FILE]
 *
 * The manifest maps each bundle's output path (relative to the manifest's
 * folder) to the ordered list of its module files (relative to the same
 * folder); keys that begin with "$" are comments. Each module is written
 * as-is, followed by a line feed when it lacks one, so the output is
 * byte-for-byte reproducible.
 *
 * --copy-static also copies every plain web file (everything under the
 * manifest's folder except module sources in `src/` folders, `common/` and
 * the manifest itself) to the same relative path, giving the full served
 * tree. --deps prints the manifest and every module path, one per line.
 */
'use strict';

const fs = require('fs');
const path = require('path');

function readManifest(file) {
  const raw = JSON.parse(fs.readFileSync(file, 'utf8'));
  const bundles = {};
  for (const [name, modules] of Object.entries(raw)) {
    if (name.startsWith('$')) continue;
    if (!Array.isArray(modules) || !modules.length || modules.some((m) => typeof m !== 'string')) {
      throw new Error(`bundle ${name}: expected a non-empty list of module paths`);
    }
    bundles[name] = modules;
  }
  return bundles;
}

function concat(root, modules) {
  const parts = [];
  for (const m of modules) {
    let buf = fs.readFileSync(path.join(root, m));
    parts.push(buf);
    if (buf.length && buf[buf.length - 1] !== 0x0a) parts.push(Buffer.from('\n'));
  }
  return Buffer.concat(parts);
}

function writeIfChanged(file, data) {
  try {
    if (fs.readFileSync(file).equals(data)) return false;
  } catch (e) { /* missing: write it */ }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  return true;
}

function staticFiles(root, manifestFile) {
  const out = [];
  const walk = (dir, rel) => {
    for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? `${rel}/${ent.name}` : ent.name;
      const full = path.join(dir, ent.name);
      if (ent.isDirectory()) {
        if (ent.name === 'src' || r === 'common' || ent.name === 'node_modules') continue;
        walk(full, r);
      } else if (ent.isFile() && path.resolve(full) !== path.resolve(manifestFile)) {
        out.push(r);
      }
    }
  };
  walk(root, '');
  return out.sort();
}

function build(outDir, manifestFile, copyStatic) {
  const root = path.dirname(manifestFile);
  const bundles = readManifest(manifestFile);
  const written = [];
  if (copyStatic) {
    for (const rel of staticFiles(root, manifestFile)) {
      writeIfChanged(path.join(outDir, rel), fs.readFileSync(path.join(root, rel)));
      written.push(rel);
    }
  }
  for (const [name, modules] of Object.entries(bundles)) {
    writeIfChanged(path.join(outDir, name), concat(root, modules));
    written.push(name);
  }
  return written;
}

function main(argv) {
  let manifest = path.join(__dirname, '..', 'web', 'bundles.json');
  let outDir = null;
  let copyStatic = false;
  let deps = false;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--manifest') manifest = argv[++i];
    else if (a === '--copy-static') copyStatic = true;
    else if (a === '--deps') deps = true;
    else if (!a.startsWith('--') && outDir === null) outDir = a;
    else throw new Error(`unknown argument: ${a}`);
  }
  manifest = path.resolve(manifest);
  if (deps) {
    const root = path.dirname(manifest);
    const seen = new Set([manifest]);
    for (const modules of Object.values(readManifest(manifest))) {
      for (const m of modules) seen.add(path.join(root, m));
    }
    process.stdout.write([...seen].join('\n') + '\n');
    return;
  }
  if (!outDir) throw new Error('usage: web-bundle.js OUT_DIR [--manifest FILE] [--copy-static] | --deps');
  build(path.resolve(outDir), manifest, copyStatic);
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`web-bundle: ${e.message}\n`);
    process.exit(1);
  }
}

module.exports = { build, readManifest, concat };
