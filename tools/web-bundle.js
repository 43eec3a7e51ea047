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
 * byte-for-byte reproducible. A stylesheet bundle (".css") starts with a
 * one-line comment that names its sources, then holds each source minified
 * onto one line of its own.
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

// Comments go, every run of white space becomes one space, and the spaces
// next to braces, semicolons, commas and after colons go, as does the last
// semicolon of a block. Strings are kept as they stand; a space before a
// colon stays, since in a selector it is a descendant combinator. A custom
// property keeps the spaces beside its commas: its value is read back as
// written.
function minifyCss(text) {
  let out = '';
  let space = false;
  let custom = false;
  let start = 0;
  const tight = (ch) => ch === '{' || ch === '}' || ch === ';' || (ch === ',' && !custom);
  const emitSpace = (next) => {
    if (space && out && !tight(out[out.length - 1]) && out[out.length - 1] !== ':' && !tight(next)) out += ' ';
    space = false;
  };
  for (let i = 0; i < text.length;) {
    const ch = text[i];
    if (ch === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      if (end < 0) throw new Error('unterminated comment');
      i = end + 2;
      space = true;
    } else if (/\s/.test(ch)) {
      i++;
      space = true;
    } else if (ch === '"' || ch === "'") {
      let j = i + 1;
      while (j < text.length && text[j] !== ch) {
        if (text[j] === '\\') j++;
        else if (text[j] === '\n') throw new Error('unterminated string');
        j++;
      }
      if (j >= text.length) throw new Error('unterminated string');
      emitSpace(ch);
      out += text.slice(i, j + 1);
      i = j + 1;
    } else {
      if (ch === ':' && !custom) custom = out.slice(start).trimStart().startsWith('--');
      else if (ch === '{' || ch === '}' || ch === ';') custom = false;
      emitSpace(ch);
      if (ch === '}' && out[out.length - 1] === ';') out = out.slice(0, -1);
      out += ch;
      i++;
      if (ch === '{' || ch === '}' || ch === ';') start = out.length;
    }
  }
  return out;
}

function concatCss(name, root, modules) {
  const names = modules.map((m) => path.basename(m));
  const lines = [`/* ${path.basename(name)}: ${names.join(', ')} */`];
  for (const m of modules) {
    try {
      lines.push(minifyCss(fs.readFileSync(path.join(root, m), 'utf8')));
    } catch (e) {
      throw new Error(`${m}: ${e.message}`);
    }
  }
  return Buffer.from(lines.join('\n') + '\n');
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
    writeIfChanged(path.join(outDir, name), name.endsWith('.css') ? concatCss(name, root, modules) : concat(root, modules));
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

module.exports = { build, readManifest, concat, minifyCss };
