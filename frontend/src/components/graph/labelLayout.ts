// Where the edge captions go: near the middle of their edge, on the side their
// alignment asks for, but never over a node or a node's caption. A caption
// that finds no free place along its edge is left out: the names of the nodes
// come first. Pure: the drawing hands over what it measured.

export interface Box {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface EdgeCaption {
  id: string;
  /** The ends of the edge, in pixels of the drawing. */
  from: Point;
  to: Point;
  /** The caption's box size in pixels. */
  width: number;
  height: number;
  alignment: 'top' | 'bottom';
}

/** How far from the edge line the middle of a caption sits, in pixels. */
export const CAPTION_OFFSET_PX = 9;
/** Places along the edge (share of its length from the source), tried in this order. */
const ALONG = [0.5, 0.38, 0.62, 0.26, 0.74];
/** Room kept free around the nodes and their captions, in pixels. */
const CLEARANCE_PX = 2;
const CELL_PX = 64;

/** Boxes in buckets of a coarse grid, so that a caption is tested against its neighbours only. */
class BoxGrid {
  private readonly cells = new Map<string, Box[]>();

  constructor(boxes: readonly Box[]) {
    for (const box of boxes) {
      for (const key of this.keys(box)) {
        const list = this.cells.get(key);
        if (list) list.push(box);
        else this.cells.set(key, [box]);
      }
    }
  }

  private *keys(box: Box): Generator<string> {
    const x0 = Math.floor(box.minX / CELL_PX);
    const x1 = Math.floor(box.maxX / CELL_PX);
    const y0 = Math.floor(box.minY / CELL_PX);
    const y1 = Math.floor(box.maxY / CELL_PX);
    for (let x = x0; x <= x1; x += 1) for (let y = y0; y <= y1; y += 1) yield `${x},${y}`;
  }

  hits(box: Box): boolean {
    for (const key of this.keys(box)) {
      for (const other of this.cells.get(key) ?? []) if (overlaps(box, other)) return true;
    }
    return false;
  }
}

export function overlaps(a: Box, b: Box): boolean {
  return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

/** The box a node's disc covers. */
export function discBox(centre: Point, radius: number): Box {
  return { minX: centre.x - radius, minY: centre.y - radius, maxX: centre.x + radius, maxY: centre.y + radius };
}

/**
 * The box of a node's caption drawn to the right of its disc: `margin` pixels
 * after the disc, centred on the node's height.
 */
export function captionBox(centre: Point, radius: number, margin: number, width: number, height: number): Box {
  const start = centre.x + radius + margin;
  return { minX: start, minY: centre.y - height / 2, maxX: start + width, maxY: centre.y + height / 2 };
}

function grow(box: Box, by: number): Box {
  return { minX: box.minX - by, minY: box.minY - by, maxX: box.maxX + by, maxY: box.maxY + by };
}

/**
 * The centre of each caption, or null for a caption left out. The first place
 * tried is the middle of the edge on its alignment's side (where the caption
 * always went); then the other side, then places further from the middle, each
 * on both sides and at two distances from the line.
 */
export function placeEdgeCaptions(captions: readonly EdgeCaption[], obstacles: readonly Box[]): Map<string, Point | null> {
  const grid = new BoxGrid(obstacles.map((box) => grow(box, CLEARANCE_PX)));
  const placed = new Map<string, Point | null>();
  for (const caption of captions) {
    const dx = caption.to.x - caption.from.x;
    const dy = caption.to.y - caption.from.y;
    const length = Math.hypot(dx, dy) || 1;
    const normal = { x: -dy / length, y: dx / length };
    const preferred = caption.alignment === 'bottom' ? 1 : -1;
    let found: Point | null = null;
    search: for (const along of ALONG) {
      for (const distance of [CAPTION_OFFSET_PX, CAPTION_OFFSET_PX + caption.height / 2]) {
        for (const side of [preferred, -preferred]) {
          const x = caption.from.x + dx * along + normal.x * distance * side;
          const y = caption.from.y + dy * along + normal.y * distance * side;
          const box = { minX: x - caption.width / 2, minY: y - caption.height / 2, maxX: x + caption.width / 2, maxY: y + caption.height / 2 };
          if (!grid.hits(box)) {
            found = { x, y };
            break search;
          }
        }
      }
    }
    placed.set(caption.id, found);
  }
  return placed;
}
