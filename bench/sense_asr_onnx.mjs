// The onnxruntime-node peer of sense_asr_bench: times the plain-torch SenseVoice reference exported with
// torch.onnx (sense_asr_onnx_export.py) on one 16 kHz WAV file, cutting it into fixed 30 s chunks as the
// engine does. The timed span matches the engine's and the torch peer's: samples of the decoded recording
// in, token ids out (front end, encoder, CTC layer and best tokens inside the ONNX graph; repeats and blanks
// collapsed here). Loading the session is not timed.
//
//   node sense_asr_onnx.mjs --model pkg/model.gguf --wav speech.wav [--int8] [--threads N] [--warmup 1] [--runs 3]
//       Prints its peak resident memory, then "median_ms=<value>" as its last line. --int8 runs the graph
//       with its linear layers dynamically quantised to int8 (sense_asr_onnx_int8.py), as onnxruntime's
//       quantize_dynamic would leave it.
//   node sense_asr_onnx.mjs --onnx model.onnx --wav speech.wav --write-logits FILE
//       Writes every chunk's logits as float32 to FILE, one chunk after the other, and prints
//       {"shapes": [[positions, vocabulary], ...]} (the export script's check).
//
// On first use it installs onnxruntime-node into the per-user cache ($MELLORIN_CACHE_DIR, else
// ~/.cache/mellorin, folder npm/onnxruntime-node), with ONNXRUNTIME_NODE_INSTALL=skip because the npm package
// already holds its CPU binaries and its install script would try to download them. It exports each GGUF
// package once into the cache folder sense_asr_onnx, stamped with the package file (path, size,
// modification time) and the contents of the export script and the reference model, so that the benchmark
// never times a stale graph.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ONNXRUNTIME_NODE_VERSION = '1.24.3';
const SAMPLE_RATE_HZ = 16000;
const CHUNK_SAMPLES = 30 * SAMPLE_RATE_HZ;
const MIN_FRAME_SAMPLES = 400;  // one 25 ms frame; shorter audio has no features
const BLANK_ID = 0;
// Query rows: language auto, the two fixed steering rows, inverse text normalisation on (the engine's
// defaults, which the bench does not change).
const PROMPT = BigInt64Array.from([0n, 1n, 2n, 14n]);

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);

function parseArguments(argv) {
  const args = { threads: 1, warmup: 1, runs: 3, int8: false };
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i];
    if (name === '--int8') {
      args.int8 = true;
      continue;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`missing value after ${name}`);
    if (name === '--model') args.model = value;
    else if (name === '--onnx') args.onnx = value;
    else if (name === '--wav') args.wav = value;
    else if (name === '--threads') args.threads = Number(value);
    else if (name === '--warmup') args.warmup = Number(value);
    else if (name === '--runs') args.runs = Number(value);
    else if (name === '--write-logits') args.writeLogits = value;
    else throw new Error(`unknown argument ${name}`);
  }
  if (!args.wav || (!args.model && !args.onnx)) {
    throw new Error('usage: sense_asr_onnx.mjs (--model model.gguf | --onnx model.onnx) --wav speech.wav ' +
                    '[--int8] [--threads N] [--warmup N] [--runs N] [--write-logits FILE]');
  }
  return args;
}

function cacheDir() {
  return process.env.MELLORIN_CACHE_DIR ||
         path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'mellorin');
}

function loadOnnxRuntime() {
  const folder = path.join(cacheDir(), 'npm', 'onnxruntime-node');
  const manifest = path.join(folder, 'node_modules', 'onnxruntime-node', 'package.json');
  if (!existsSync(manifest) || JSON.parse(readFileSync(manifest, 'utf8')).version !== ONNXRUNTIME_NODE_VERSION) {
    console.error(`installing onnxruntime-node@${ONNXRUNTIME_NODE_VERSION} into ${folder}`);
    mkdirSync(folder, { recursive: true });
    execFileSync('npm', ['install', '--silent', '--no-audit', '--no-fund', '--save-exact',
                         `onnxruntime-node@${ONNXRUNTIME_NODE_VERSION}`],
                 { cwd: folder, stdio: ['ignore', 'ignore', 'inherit'],
                   env: { ...process.env, ONNXRUNTIME_NODE_INSTALL: 'skip' } });
  }
  return createRequire(path.join(folder, 'noop.js'))('onnxruntime-node');
}

// The exported graph of a GGUF package, made on first use (the export checks itself against the torch
// reference on this recording). One file per package path, made again when its stamp does not match.
function exportedModel(modelPath, wavPath) {
  const stat = statSync(modelPath);
  const exporter = path.join(here, 'sense_asr_onnx_export.py');
  const stamp = createHash('sha256')
                    .update(`${path.resolve(modelPath)}\n${stat.size}\n${stat.mtimeMs}\n`)
                    .update(readFileSync(exporter))
                    .update(readFileSync(path.join(root, 'tests', 'reference', 'sense_asr_reference.py')))
                    .digest('hex');
  const folder = path.join(cacheDir(), 'sense_asr_onnx');
  const name = createHash('sha256').update(path.resolve(modelPath)).digest('hex').slice(0, 24);
  const onnxPath = path.join(folder, `${name}.onnx`);
  const stampPath = path.join(folder, `${name}.stamp`);
  if (existsSync(onnxPath) && existsSync(stampPath) && readFileSync(stampPath, 'utf8') === stamp) {
    return onnxPath;
  }
  console.error(`exporting ${modelPath} to ${onnxPath} (several minutes, once per package)`);
  mkdirSync(folder, { recursive: true });
  rmSync(stampPath, { force: true });
  execFileSync(process.env.MELLORIN_PYTHON || '/usr/bin/python3',
               [exporter, '--model', modelPath, '--out', onnxPath, '--check-wav', wavPath],
               { stdio: ['ignore', 'ignore', 'inherit'] });
  writeFileSync(stampPath, stamp);
  return onnxPath;
}

// The int8 variant of an exported graph (sense_asr_onnx_int8.py: dynamic quantisation of its linear
// layers), next to it and made again whenever the float32 export or the quantiser changes.
function int8Model(onnxPath) {
  const quantiser = path.join(here, 'sense_asr_onnx_int8.py');
  const stat = statSync(onnxPath);
  const stamp = createHash('sha256')
                    .update(`${path.resolve(onnxPath)}\n${stat.size}\n${stat.mtimeMs}\n`)
                    .update(readFileSync(quantiser))
                    .digest('hex');
  const int8Path = onnxPath.replace(/\.onnx$/, '.int8.onnx');
  const stampPath = `${int8Path}.stamp`;
  if (existsSync(int8Path) && existsSync(stampPath) && readFileSync(stampPath, 'utf8') === stamp) {
    return int8Path;
  }
  rmSync(stampPath, { force: true });
  execFileSync(process.env.MELLORIN_PYTHON || '/usr/bin/python3', [quantiser, '--in', onnxPath, '--out', int8Path],
               { stdio: ['ignore', 'ignore', 'inherit'] });
  writeFileSync(stampPath, stamp);
  return int8Path;
}

// Mono float32 samples of a 16 kHz PCM16 or float32 WAV file (channels averaged).
function readWav(wavPath) {
  const data = readFileSync(wavPath);
  if (data.toString('latin1', 0, 4) !== 'RIFF' || data.toString('latin1', 8, 12) !== 'WAVE') {
    throw new Error(`not a RIFF/WAVE file: ${wavPath}`);
  }
  let format = null;
  let pcm = null;
  for (let pos = 12; pos + 8 <= data.length;) {
    const id = data.toString('latin1', pos, pos + 4);
    const size = data.readUInt32LE(pos + 4);
    const body = data.subarray(pos + 8, Math.min(data.length, pos + 8 + size));
    if (id === 'fmt ') {
      let tag = body.readUInt16LE(0);
      if (tag === 0xfffe && body.length >= 26) tag = body.readUInt16LE(24);
      format = { tag, channels: body.readUInt16LE(2), rate: body.readUInt32LE(4), bits: body.readUInt16LE(14) };
    } else if (id === 'data') {
      pcm = body;
    }
    pos += 8 + size + (size & 1);
  }
  if (!format || !pcm) throw new Error(`WAV file lacks its fmt or data chunk: ${wavPath}`);
  if (format.rate !== SAMPLE_RATE_HZ) throw new Error(`${wavPath}: the recording must be at ${SAMPLE_RATE_HZ} Hz`);
  const pcm16 = format.tag === 1 && format.bits === 16;
  if (!pcm16 && !(format.tag === 3 && format.bits === 32)) {
    throw new Error(`${wavPath}: unsupported WAV encoding (need PCM16 or float32)`);
  }
  const bytesPerSample = format.bits / 8;
  const frames = Math.floor(pcm.length / (bytesPerSample * format.channels));
  const mono = new Float32Array(frames);
  for (let f = 0; f < frames; ++f) {
    let sum = 0;
    for (let c = 0; c < format.channels; ++c) {
      const offset = (f * format.channels + c) * bytesPerSample;
      sum += pcm16 ? pcm.readInt16LE(offset) / 32768 : pcm.readFloatLE(offset);
    }
    mono[f] = sum / format.channels;
  }
  return mono;
}

// The recording's 30 s chunks that hold at least one frame.
function chunksOf(samples) {
  const chunks = [];
  for (let start = 0; start < samples.length; start += CHUNK_SAMPLES) {
    const chunk = samples.subarray(start, Math.min(samples.length, start + CHUNK_SAMPLES));
    if (chunk.length >= MIN_FRAME_SAMPLES) chunks.push(chunk);
  }
  return chunks;
}

function feeds(ort, chunk) {
  return {
    samples: new ort.Tensor('float32', chunk, [chunk.length]),
    prompt: new ort.Tensor('int64', PROMPT, [PROMPT.length]),
  };
}

// The timed span: only the best tokens are fetched, as a transcription needs nothing more.
async function transcribeIds(ort, session, samples) {
  const ids = [];
  for (const chunk of chunksOf(samples)) {
    const outputs = await session.run(feeds(ort, chunk), ['best_tokens']);
    let previous = -1;
    for (const value of outputs.best_tokens.data) {
      const token = Number(value);
      if (token !== previous && token !== BLANK_ID) ids.push(token);
      previous = token;
    }
  }
  return ids;
}

const args = parseArguments(process.argv.slice(2));
const ort = loadOnnxRuntime();
const floatPath = args.onnx || exportedModel(args.model, args.wav);
const onnxPath = args.int8 ? int8Model(floatPath) : floatPath;
const samples = readWav(args.wav);
const session = await ort.InferenceSession.create(onnxPath, {
  intraOpNumThreads: args.threads,
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
});

if (args.writeLogits) {
  const parts = [];
  const shapes = [];
  for (const chunk of chunksOf(samples)) {
    const { logits } = await session.run(feeds(ort, chunk), ['logits']);
    parts.push(Buffer.from(logits.data.buffer, logits.data.byteOffset, logits.data.byteLength));
    shapes.push(logits.dims.map(Number));
  }
  writeFileSync(args.writeLogits, Buffer.concat(parts));
  console.log(JSON.stringify({ shapes }));
} else {
  for (let i = 0; i < args.warmup; ++i) await transcribeIds(ort, session, samples);
  const times = [];
  for (let i = 0; i < args.runs; ++i) {
    const started = process.hrtime.bigint();
    await transcribeIds(ort, session, samples);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  times.sort((a, b) => a - b);
  const peakMib = process.resourceUsage().maxRSS / 1024;
  console.log(`onnxruntime-node ${ONNXRUNTIME_NODE_VERSION}, ${args.threads} threads, peak RSS ` +
              `${peakMib.toFixed(0)} MiB`);
  console.log(`median_ms=${times[Math.floor(times.length / 2)]}`);
}
