// Draws the brand mark (a ring and a disc on a needle turned 28 degrees) into
// the PNG icons and the favicon in public/. Run again after changing the mark.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const INK = [26, 24, 20];
const ACCENT = [227, 91, 74];
const PAPER = [250, 250, 245];

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'ascii'), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 6;
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y += 1) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const geometry = (size) =>
  size <= 16 ? [10, 78, 28] : size <= 24 ? [7, 75, 22] : size <= 40 ? [4, 75, 18] : size <= 72 ? [2.2, 75, 14] : [1.4, 75, 14];

/** The mark on a rounded paper tile, four samples per pixel side. */
function draw(size) {
  const [line, ring, disc] = geometry(size).map((v, i) => (i === 0 ? Math.max(v, 200 / size) : v));
  const angle = (28 * Math.PI) / 180;
  const discX = 100 + Math.sin(angle) * 50;
  const discY = 100 - Math.cos(angle) * 50;
  const out = Buffer.alloc(size * size * 4);
  const samples = 4;
  for (let py = 0; py < size; py += 1) {
    for (let px = 0; px < size; px += 1) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < samples; sy += 1) {
        for (let sx = 0; sx < samples; sx += 1) {
          const x = ((px + (sx + 0.5) / samples) / size) * 200;
          const y = ((py + (sy + 0.5) / samples) / size) * 200;
          const corner = 44;
          const dx = Math.max(corner - x, 0, x - (200 - corner));
          const dy = Math.max(corner - y, 0, y - (200 - corner));
          if (dx * dx + dy * dy > corner * corner) continue;
          let colour = PAPER;
          const fromCentre = Math.hypot(x - 100, y - 100);
          const t = Math.max(0, Math.min(1, ((x - 100) * (discX - 100) + (y - 100) * (discY - 100)) / 2500));
          const toNeedle = Math.hypot(x - (100 + t * (discX - 100)), y - (100 + t * (discY - 100)));
          if (Math.abs(fromCentre - ring) <= line / 2 || toNeedle <= line / 2) colour = INK;
          if (Math.hypot(x - discX, y - discY) <= disc) colour = ACCENT;
          r += colour[0];
          g += colour[1];
          b += colour[2];
          a += 255;
        }
      }
      const n = samples * samples;
      const at = (py * size + px) * 4;
      const alpha = a / n;
      out[at] = alpha ? Math.round(r / (a / 255)) : 0;
      out[at + 1] = alpha ? Math.round(g / (a / 255)) : 0;
      out[at + 2] = alpha ? Math.round(b / (a / 255)) : 0;
      out[at + 3] = Math.round(alpha);
    }
  }
  return png(size, out);
}

/** An ICO file holding PNG images. */
function ico(images) {
  const header = Buffer.alloc(6 + images.length * 16);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(([size, data], i) => {
    const at = 6 + i * 16;
    header[at] = size >= 256 ? 0 : size;
    header[at + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(data.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map(([, data]) => data)]);
}

const PUBLIC = join(process.cwd(), 'public');
writeFileSync(join(PUBLIC, 'icon-192.png'), draw(192));
writeFileSync(join(PUBLIC, 'icon-512.png'), draw(512));
writeFileSync(join(PUBLIC, 'favicon.ico'), ico([[16, draw(16)], [32, draw(32)], [48, draw(48)]]));
console.log('icons written to public/');
