// Finds include loops among the native sources. A header and the source of the
// same name count as one unit, so a.cpp -> b.h and b.cpp -> a.h is a loop.
// Prints each loop and exits 1 when there is one.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

function sources(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...sources(path));
    else if (/\.(h|cpp)$/.test(entry.name)) found.push(path);
  }
  return found;
}

const unitOf = (path) => relative(root, path).replace(/\.(h|cpp)$/, "");

// Quoted includes name a file under src/ or beside the including file;
// generated headers are found in neither and have no includes of ours.
function includes(path) {
  const named = [];
  for (const match of readFileSync(path, "utf8").matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    for (const candidate of [join(root, match[1]), join(dirname(path), match[1])]) {
      if (existsSync(candidate)) {
        named.push(candidate);
        break;
      }
    }
  }
  return named;
}

const edges = new Map();
for (const path of sources(root)) {
  const from = unitOf(path);
  if (!edges.has(from)) edges.set(from, new Set());
  for (const target of includes(path)) {
    const to = unitOf(target);
    if (to !== from) edges.get(from).add(to);
  }
}

// Tarjan's strongly connected components, iteratively: a component of more
// than one unit is a loop.
const index = new Map();
const low = new Map();
const onStack = new Set();
const stack = [];
const loops = [];
let next = 0;
for (const start of [...edges.keys()].sort()) {
  if (index.has(start)) continue;
  const work = [[start, [...(edges.get(start) ?? [])].sort(), 0]];
  index.set(start, next);
  low.set(start, next++);
  stack.push(start);
  onStack.add(start);
  while (work.length > 0) {
    const frame = work[work.length - 1];
    const [unit, targets] = frame;
    if (frame[2] < targets.length) {
      const to = targets[frame[2]++];
      if (!index.has(to)) {
        index.set(to, next);
        low.set(to, next++);
        stack.push(to);
        onStack.add(to);
        work.push([to, [...(edges.get(to) ?? [])].sort(), 0]);
      } else if (onStack.has(to)) {
        low.set(unit, Math.min(low.get(unit), index.get(to)));
      }
      continue;
    }
    work.pop();
    if (work.length > 0) {
      const parent = work[work.length - 1][0];
      low.set(parent, Math.min(low.get(parent), low.get(unit)));
    }
    if (low.get(unit) === index.get(unit)) {
      const component = [];
      let member;
      do {
        member = stack.pop();
        onStack.delete(member);
        component.push(member);
      } while (member !== unit);
      if (component.length > 1) loops.push(component.sort());
    }
  }
}

for (const loop of loops) console.error(`include loop: ${loop.join(" <-> ")}`);
process.exit(loops.length > 0 ? 1 : 0);
