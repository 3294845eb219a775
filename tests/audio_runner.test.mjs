// The command-line runner `ovrasound-audio` on files made and read back by
// sox: its measurements against sox's, clips of a cut recipe, the refusals
// that keep sources and everything outside --out safe, and its exit codes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, truncateSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { builtFfmpeg, lgplFfmpeg, soxRead, statValue } from './program_support.mjs';

const runner = new URL('../build/ovrasound-audio', import.meta.url).pathname;

function run(args, { cwd, env = {} } = {}) {
  const r = spawnSync(runner, args, { cwd, encoding: 'utf8', env: { PATH: process.env.PATH, ...env }, timeout: 120_000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// A folder with a 2-second stereo take (two tones at 0.5), and an LGPL FFmpeg:
// the one the build put beside the runner, else a stand-in named by `env`.
function workspace(t) {
  const dir = mkdtempSync(join(tmpdir(), 'ovra-audio-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  execFileSync('sox', ['-D', '-n', '-r', '44100', '-c', '2', '-b', '16', join(dir, 'take.wav'),
    'synth', '2', 'sine', '441', 'sine', '660', 'vol', '0.5']);
  const env = builtFfmpeg ? {} : { OVRASOUND_FFMPEG_DIR: lgplFfmpeg(dir) };
  let count = 0;
  const recipe = (body) => {
    const path = join(dir, `cuts-${++count}.json`);
    writeFileSync(path, JSON.stringify({ format: 'OvraSoundCuts', version: 1, ...body }));
    return path;
  };
  const sha = createHash('sha256').update(readFileSync(join(dir, 'take.wav'))).digest('hex');
  return { dir, env, recipe, sha };
}

const soxi = (flag, path) => execFileSync('soxi', [flag, path], { encoding: 'utf8' }).trim();

test('analyze agrees with sox stat', (t) => {
  const { dir } = workspace(t);
  const file = join(dir, 'dc.wav');
  execFileSync('sox', ['-D', '-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '1', 'sine', '1000', 'vol', '0.4', 'dcshift', '0.1']);
  const r = run(['analyze', file, '--bins', '4']);
  assert.equal(r.code, 0, r.err);
  const a = JSON.parse(r.out);
  const { stat } = soxRead(file);
  assert.equal(a.samples, statValue(stat, 'Samples read'));
  assert.equal(a.sample_rate, 48000);
  const peak = Math.max(statValue(stat, 'Maximum amplitude'), -statValue(stat, 'Minimum amplitude'));
  assert.ok(Math.abs(a.peak - peak) < 1e-5, stat);
  assert.ok(Math.abs(a.per_channel[0].rms - statValue(stat, 'RMS\\s+amplitude')) < 1e-5, stat);
  assert.ok(Math.abs(a.per_channel[0].dc - statValue(stat, 'Mean\\s+amplitude')) < 1e-5, stat);
  assert.equal(a.waveform.length, 4);
  // A range in seconds counts frames of the file's own rate.
  const part = JSON.parse(run(['analyze', file, '--start=0.25', '--end', '0.5']).out);
  assert.deepEqual([part.start_sample, part.end_sample, part.samples], [12000, 24000, 12000]);
});

test('cut writes 16-bit clips that sox reads, with the recipe and measurements', (t) => {
  const { dir, env, recipe, sha } = workspace(t);
  const path = recipe({
    sources: [{ file: 'take.wav', sha256: sha.toUpperCase() }],
    cuts: [
      // Mono at 48 kHz by default: resampled through FFmpeg.
      { file: 'take.wav', clip: 'a.wav', at: 0.5, secs: 0.5 },
      { file: './take.wav', clip: 'hits/b.wav', at: 1, secs: 0.25, mono: false, sample_rate: 44100, peak_db: -6, tail: 0 },
    ],
  });
  const r = run(['cut', path, '--out', join(dir, 'clips')], { env });
  assert.equal(r.code, 0, r.err);
  const lines = r.out.trim().split('\n').map((line) => JSON.parse(line));
  const expected = [
    { clip: 'a.wav', rate: 48000, channels: 1, frames: 24000, peak: 10 ** (-2 / 20) },
    { clip: 'hits/b.wav', rate: 44100, channels: 2, frames: 11025, peak: 10 ** (-6 / 20) },
  ];
  assert.equal(lines.length, expected.length);
  for (const [i, want] of expected.entries()) {
    const file = join(dir, 'clips', want.clip);
    assert.equal(lines[i].clip, file);
    assert.equal(lines[i].recipe.sample_rate, want.rate);
    assert.equal(lines[i].source_analysis.sample_rate, 44100);
    assert.deepEqual([soxi('-r', file), soxi('-c', file), soxi('-s', file), soxi('-b', file)],
      [String(want.rate), String(want.channels), String(want.frames), '16']);
    const { stat } = soxRead(file);
    assert.ok(Math.abs(statValue(stat, 'Maximum amplitude') - want.peak) < 2e-3, `${want.clip}: ${stat}`);
    assert.ok(Math.abs(lines[i].analysis.peak - want.peak) < 1e-3, `${want.clip}: ${lines[i].analysis.peak}`);
  }
  // The recipe's options in full, as the editor's Prepare clip records them.
  assert.deepEqual(lines[0].recipe, { at: 0.5, secs: 0.5, mono: true, sample_rate: 48000, edge: 0.001, tail: 0.25, loop: false, fade: 0 });
});

test('cut replaces a clip only with --overwrite, and never a source or anything outside --out', (t) => {
  const { dir, env, recipe, sha } = workspace(t);
  const out = join(dir, 'clips');
  const outside = join(dir, 'elsewhere');
  mkdirSync(join(out), { recursive: true });
  mkdirSync(outside);
  symlinkSync(outside, join(out, 'link'));
  const empty = join(dir, 'no-ffmpeg');
  mkdirSync(empty);
  writeFileSync(join(out, 'old.wav'), 'old');
  const take = readFileSync(join(dir, 'take.wav'));
  const one = (clip, extra = {}) => recipe({ cuts: [{ file: 'take.wav', clip, secs: 0.1, sample_rate: 44100 }], ...extra });
  const cases = [
    { name: 'existing clip', args: ['cut', one('old.wav'), '--out', out], err: /old\.wav: exists; add --overwrite/ },
    { name: '../', args: ['cut', one('../up.wav'), '--out', out], err: /must be a relative path under --out/ },
    { name: 'absolute', args: ['cut', one(join(dir, 'abs.wav')), '--out', out], err: /must be a relative path/ },
    { name: 'link out', args: ['cut', one('link/deeper/x.wav'), '--out', out], err: /leads outside the output folder/ },
    { name: 'not .wav', args: ['cut', one('x.mp3'), '--out', out], err: /must end in \.wav/ },
    { name: 'the source', args: ['cut', one('take.wav'), '--out', dir, '--overwrite'], err: /would overwrite the source take\.wav/ },
    {
      name: 'wrong sha256',
      args: ['cut', one('new.wav', { sources: [{ file: 'take.wav', sha256: sha.replace(/^./, (c) => (c === '0' ? '1' : '0')) }] }), '--out', out],
      err: /take\.wav: SHA-256 is [0-9a-f]{64}, the recipe expects/,
    },
    {
      name: 'twice',
      args: ['cut', recipe({ cuts: [{ file: 'take.wav', clip: 'n.wav' }, { file: 'take.wav', clip: './n.wav' }] }), '--out', out],
      err: /n\.wav: the recipe writes it twice/,
    },
    { name: 'wrong format', args: ['cut', recipe({ format: 'Cuts' }), '--out', out], err: /format must be "OvraSoundCuts" or "SoundCuts"/ },
    { name: 'preparation option', args: ['cut', recipe({ cuts: [{ file: 'take.wav', clip: 'g.wav', gain: 2 }] }), '--out', out], err: /Unknown preparation option: gain/ },
    // A resample to another rate with an empty FFmpeg folder fails with the runner's text.
    {
      name: 'no FFmpeg',
      args: ['cut', recipe({ cuts: [{ file: 'take.wav', clip: 'r.wav', secs: 0.1 }] }), '--out', out],
      env: { OVRASOUND_FFMPEG_DIR: empty },
      err: new RegExp(`clip r\\.wav: FFmpeg is missing\\. Place an LGPL build in ${empty}/bin, or set OVRASOUND_FFMPEG_DIR\\. See ffmpeg/README\\.md\\.\n$`),
    },
  ];
  for (const c of cases) {
    const r = run(c.args, { env: c.env ?? env });
    assert.equal(r.code, 1, `${c.name}: ${r.err}`);
    assert.match(r.err, c.err, c.name);
    assert.equal(r.out, '', c.name);
  }
  for (const name of ['up.wav', 'abs.wav', 'elsewhere/deeper', 'clips/new.wav', 'clips/n.wav', 'clips/g.wav', 'clips/r.wav']) {
    assert.ok(!existsSync(join(dir, name)), `${name} was written`);
  }
  assert.equal(readFileSync(join(out, 'old.wav'), 'utf8'), 'old');
  assert.ok(readFileSync(join(dir, 'take.wav')).equals(take));

  // With --overwrite the old clip is replaced, and a .WAV clip is a WAV too.
  const r = run(['cut', recipe({ cuts: [{ file: 'take.wav', clip: 'old.wav', secs: 0.1, sample_rate: 44100 }] }), '--out', out, '--overwrite'], { env });
  assert.equal(r.code, 0, r.err);
  assert.equal(soxi('-s', join(out, 'old.wav')), '4410');
});

// Peak resident memory of one run, in bytes, as GNU time reports it.
function runMeasured(args, { env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'ovra-audio-time-'));
  try {
    const report = join(dir, 'time');
    const r = spawnSync('/usr/bin/time', ['-f', '%M', '-o', report, runner, ...args],
      { encoding: 'utf8', env: { PATH: process.env.PATH, ...env }, timeout: 120_000 });
    return { code: r.status, out: r.stdout, err: r.stderr, peak: Number(readFileSync(report, 'utf8').trim().split('\n').pop()) * 1024 };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('sources are judged by the file a link leads to, and read no further than its size', (t) => {
  const { dir, env, recipe } = workspace(t);
  writeFileSync(join(dir, 'private'), 'root:$y$j9T$secret:19000:0:99999:7:::\n');
  symlinkSync('/proc/self/pagemap', join(dir, 'pagemap.wav'));
  symlinkSync('/proc/self/status', join(dir, 'status.wav'));
  symlinkSync(join(dir, 'private'), join(dir, 'shadow.wav'));
  symlinkSync('take.wav', join(dir, 'alias.wav'));
  const refused = 'Open an Ovra Sound project or a supported audio file.';
  for (const name of ['pagemap.wav', 'status.wav', 'shadow.wav']) {
    const file = join(dir, name);
    const analyzed = runMeasured(['analyze', file]);
    assert.deepEqual([analyzed.code, analyzed.err], [1, `ovrasound-audio: ${file}: ${refused}\n`], name);
    assert.ok(analyzed.peak < 256 * 2 ** 20, `${name}: ${analyzed.peak} bytes`);
    // As a cut's source, read once the engine is loaded.
    const cut = runMeasured(['cut', recipe({ cuts: [{ file: name, clip: 'c.wav', sample_rate: 44100 }] }), '--out', join(dir, 'clips')], { env });
    assert.deepEqual([cut.code, cut.err], [1, `ovrasound-audio: clip c.wav: ${name}: ${refused}\n`], name);
    assert.ok(cut.peak < 256 * 2 ** 20, `${name}: ${cut.peak} bytes`);
    assert.equal(cut.out, '');
  }
  assert.ok(!existsSync(join(dir, 'clips')));
  const alias = run(['analyze', join(dir, 'alias.wav')]);
  assert.equal(alias.code, 0, alias.err);
});

// What holds no sound is refused by its first bytes, with the editor's text,
// before the rest is read: an empty file, and 1 GiB of zeros.
test('a file that is no sound is refused with the editor\'s text, before it is read', (t) => {
  const { dir, env, recipe } = workspace(t);
  writeFileSync(join(dir, 'empty.wav'), '');
  writeFileSync(join(dir, 'zeros.wav'), '');
  truncateSync(join(dir, 'zeros.wav'), 2 ** 30); // sparse
  const refused = 'This file is not a sound OvraSound can read';
  for (const name of ['empty.wav', 'zeros.wav']) {
    const file = join(dir, name);
    const analyzed = runMeasured(['analyze', file]);
    assert.deepEqual([analyzed.code, analyzed.err], [1, `ovrasound-audio: ${file}: ${refused}\n`], name);
    assert.ok(analyzed.peak < 64 * 2 ** 20, `${name}: ${analyzed.peak} bytes`);
    const cut = runMeasured(['cut', recipe({ cuts: [{ file: name, clip: 'c.wav', sample_rate: 44100 }] }), '--out', join(dir, 'clips')], { env });
    assert.deepEqual([cut.code, cut.err], [1, `ovrasound-audio: clip c.wav: ${name}: ${refused}\n`], name);
    assert.ok(cut.peak < 256 * 2 ** 20, `${name}: ${cut.peak} bytes`);
  }
  assert.ok(!existsSync(join(dir, 'clips')));
});

test('recipes are bounded, and a run that fails its checks leaves nothing behind', (t) => {
  const { dir, env, recipe } = workspace(t);
  const noFfmpeg = { OVRASOUND_FFMPEG_DIR: join(dir, 'no-ffmpeg') };
  const out = join(dir, 'clips');
  mkdirSync(out);
  writeFileSync(join(out, 'old.wav'), 'old');
  const cut = (clip, extra = {}) => ({ file: 'take.wav', clip, secs: 0.1, sample_rate: 44100, ...extra });
  const padded = join(dir, 'padded.json');
  const body = JSON.stringify({ format: 'OvraSoundCuts', version: 1, cuts: [cut('p.wav')] });
  writeFileSync(padded, body + ' '.repeat(4 * 2 ** 20 + 1 - body.length));
  const cases = [
    { name: 'file over 4 MiB', path: padded, err: /padded\.json: a cut recipe is limited to 4194304 bytes$/ },
    { name: 'values', body: { cuts: [cut('v.wav', { n: new Array(2 ** 18).fill(0) })] }, err: /: not JSON: more than 262144 values$/ },
    { name: 'cuts', body: { cuts: new Array(10_001).fill(cut('n/same.wav')) }, err: /: a cut recipe is limited to 10000 cuts$/ },
    { name: 'sources', body: { sources: new Array(10_001).fill({ file: 'take.wav' }), cuts: [] }, err: /: a cut recipe is limited to 10000 sources$/ },
    { name: 'file name', body: { cuts: [{ ...cut('f.wav'), file: 'x'.repeat(4097) }] }, err: /: cuts\[0\]\.file is longer than 4096 bytes$/ },
    { name: 'clip name', body: { cuts: [cut(`${'d/'.repeat(2048)}x.wav`)] }, err: /: cuts\[0\]\.clip is longer than 4096 bytes$/ },
    // The first clip's folders would be made before the second clip's refusal.
    { name: 'a later target', body: { cuts: [cut('new/deeper/a.wav'), cut('old.wav')] }, err: /clip old\.wav: exists; add --overwrite/ },
    { name: 'twice', body: { cuts: [cut('twice/a.wav'), cut('twice/./a.wav')] }, err: /clip twice\/\.\/a\.wav: the recipe writes it twice/ },
    { name: 'preparation', body: { cuts: [cut('prepared/g.wav', { gain: 2 })] }, err: /Unknown preparation option: gain/ },
    { name: 'no --out yet', body: { cuts: [cut('a/b.wav', { gain: 2 })] }, out: join(dir, 'made', 'clips'), err: /Unknown preparation option: gain/ },
    // Refused before any work: with no FFmpeg for the resample, work would fail first.
    { name: 'long clip name', body: { cuts: [cut(`sub/dir/${'n'.repeat(300)}.wav`, { sample_rate: 48000 })] }, out: join(dir, 'made', 'clips'), env: noFfmpeg, err: /^ovrasound-audio: clip sub\/dir\/n{300}\.wav: File name too long \(os error 36\)$/ },
    { name: 'long folder name', body: { cuts: [cut(`sub/${'d'.repeat(300)}/x.wav`, { sample_rate: 48000 })] }, out: join(dir, 'made', 'clips'), env: noFfmpeg, err: /^ovrasound-audio: clip sub\/d{300}\/x\.wav: File name too long \(os error 36\)$/ },
    // The whole name is shown, its NUL and escape written out.
    { name: 'NUL in a clip name', body: { cuts: [cut('a\u0000b\u001b[2J.wav')] }, err: /^ovrasound-audio: clip a\\x00b\\x1B\[2J\.wav: must be a relative path under --out$/ },
  ];
  for (const c of cases) {
    const path = c.path ?? recipe(c.body);
    const r = run(['cut', path, '--out', c.out ?? out], { env: c.env ?? env });
    assert.equal(r.code, 1, `${c.name}: ${r.err}`);
    assert.match(r.err.trimEnd(), c.err, c.name);
    assert.equal(r.out, '', c.name);
  }
  assert.deepEqual(readdirSync(out), ['old.wav']);
  assert.ok(!existsSync(join(dir, 'made')));
  // Within the limits: 10,000 cuts are read and refused only for writing one clip twice.
  const many = run(['cut', recipe({ cuts: new Array(10_000).fill(cut('same.wav')) }), '--out', out], { env });
  assert.match(many.err, /clip same\.wav: the recipe writes it twice/);
  // A batch that passes makes its folders as its clips are written.
  const made = run(['cut', recipe({ cuts: [cut('new/deeper/a.wav')] }), '--out', join(dir, 'made', 'clips')], { env });
  assert.equal(made.code, 0, made.err);
  assert.equal(soxi('-s', join(dir, 'made', 'clips', 'new', 'deeper', 'a.wav')), '4410');
});

// A full disk: a 64 KiB tmpfs in a mount namespace of the run's own, listed
// from inside it. The clips written before the failure stay; the folders made
// for the clip that did not fit go.
test('a batch that fills the disk leaves no folder it made for the clip that failed', (t) => {
  const { dir, env, recipe } = workspace(t);
  const small = join(dir, 'small');
  mkdirSync(small);
  const cut = (clip, extra = {}) => ({ file: 'take.wav', clip, secs: 0.1, sample_rate: 44100, ...extra });
  const large = { secs: 1, mono: false };
  const inSmallDisk = (path) => {
    const script = 'mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; "$2" cut "$3" --out "$1/clips"; echo "exit $?"; find "$1" | sort';
    const r = spawnSync('unshare', ['-m', 'sh', '-c', script, 'sh', small, runner, path],
      { encoding: 'utf8', env: { PATH: process.env.PATH, ...env }, timeout: 120_000 });
    return { code: r.status, out: r.stdout.replaceAll(small, 'small'), err: r.stderr };
  };
  const first = inSmallDisk(recipe({ cuts: [cut('new/deeper/a.wav', large)] }));
  if (first.code !== 0) return t.skip(`cannot mount a small tmpfs here: ${first.err.trim()}`);
  assert.match(first.err, /^ovrasound-audio: clip new\/deeper\/a\.wav: .*No space left on device \(os error 28\)\n$/);
  assert.equal(first.out, 'exit 1\nsmall\n');
  const later = inSmallDisk(recipe({ cuts: [cut('kept/a.wav'), cut('new/deeper/b.wav', large)] }));
  assert.match(later.err, /^ovrasound-audio: clip new\/deeper\/b\.wav: .*No space left on device \(os error 28\)\n$/);
  assert.equal(later.out.replace(/^\{.*\n/, ''), 'exit 1\nsmall\nsmall/clips\nsmall/clips/kept\nsmall/clips/kept/a.wav\n');
});

test('usage errors exit 2, help and ffmpeg report on stdout', (t) => {
  const { dir, env, recipe } = workspace(t);
  const path = recipe({ cuts: [] });
  const take = join(dir, 'take.wav');
  for (const args of [[], ['nonsense'], ['cut', path], ['cut', path, '--out'], ['cut', '--out', dir], ['analyze'],
    ['analyze', take, '--bins', 'many'], ['analyze', take, '--loud'], ['analyze', take, take], ['ffmpeg', 'now'],
    ['cut', path, '--out', dir, '--overwrite=yes']]) {
    const r = run(args, { env });
    assert.equal(r.code, 2, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, /^ovrasound-audio: .*\nTry 'ovrasound-audio --help'\.\n$/, args.join(' '));
    assert.equal(r.out, '');
  }
  const help = run(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.out, /^Usage:\n {2}ovrasound-audio analyze FILE\.wav/);

  // The engine's own refusals are errors, not usage errors.
  const range = run(['analyze', take, '--end', '5']);
  assert.deepEqual([range.code, range.err], [1, `ovrasound-audio: ${take}: Invalid analysis range, threshold or bins\n`]);

  const info = run(['ffmpeg'], { env });
  assert.equal(info.code, 0, info.err);
  const report = JSON.parse(info.out);
  assert.deepEqual(Object.keys(report), ['licence', 'path', 'replaceable', 'version']);
  assert.equal(report.path, builtFfmpeg ?? join(env.OVRASOUND_FFMPEG_DIR, 'bin', 'ffmpeg'));
  assert.equal(report.replaceable, true);
  // Debian's own build says it is GPL and is refused.
  mkdirSync(join(dir, 'debian', 'bin'), { recursive: true });
  symlinkSync('/usr/bin/ffmpeg', join(dir, 'debian', 'bin', 'ffmpeg'));
  const gpl = run(['ffmpeg'], { env: { OVRASOUND_FFMPEG_DIR: join(dir, 'debian') } });
  assert.deepEqual([gpl.code, gpl.err], [1, 'ovrasound-audio: Use an LGPL FFmpeg build without --enable-gpl or --enable-nonfree\n']);
});
