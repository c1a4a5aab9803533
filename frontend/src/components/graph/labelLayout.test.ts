import { describe, expect, it } from 'vitest';
import { CAPTION_OFFSET_PX, captionBox, discBox, overlaps, placeEdgeCaptions, type Box, type EdgeCaption } from './labelLayout';

// A horizontal edge from (0, 100) to (200, 100): its middle is (100, 100), and a
// "top" caption sits CAPTION_OFFSET_PX above the line.
const edge = (over: Partial<EdgeCaption> = {}): EdgeCaption => ({
  id: 'e1',
  from: { x: 0, y: 100 },
  to: { x: 200, y: 100 },
  width: 60,
  height: 16,
  alignment: 'top',
  ...over,
});
const boxAt = (at: { x: number; y: number }, caption: EdgeCaption): Box => ({
  minX: at.x - caption.width / 2,
  minY: at.y - caption.height / 2,
  maxX: at.x + caption.width / 2,
  maxY: at.y + caption.height / 2,
});

describe('edge caption placement', () => {
  it('keeps a caption with room at the middle of its edge, on its alignment side', () => {
    expect(placeEdgeCaptions([edge()], []).get('e1')).toEqual({ x: 100, y: 100 - CAPTION_OFFSET_PX });
    expect(placeEdgeCaptions([edge({ alignment: 'bottom' })], []).get('e1')).toEqual({ x: 100, y: 100 + CAPTION_OFFSET_PX });
  });

  it.each([
    ['a node caption', captionBox({ x: 60, y: 91 }, 8, 5, 70, 15)],
    ['a node disc', discBox({ x: 100, y: 88 }, 10)],
  ])('moves a caption off %s that sits at the middle of the edge', (_name, obstacle) => {
    const caption = edge();
    const at = placeEdgeCaptions([caption], [obstacle]).get('e1');
    expect(at).not.toBeNull();
    expect(overlaps(boxAt(at!, caption), obstacle)).toBe(false);
  });

  it('leaves a caption out when every place along its edge covers a node name', () => {
    const names: Box[] = [
      { minX: -20, minY: 60, maxX: 220, maxY: 98 },
      { minX: -20, minY: 102, maxX: 220, maxY: 140 },
    ];
    expect(placeEdgeCaptions([edge()], names).get('e1')).toBeNull();
  });

  it('places every caption of a crowded drawing clear of every obstacle or not at all', () => {
    const obstacles: Box[] = [];
    const captions: EdgeCaption[] = [];
    for (let i = 0; i < 12; i += 1) {
      const centre = { x: 40 + (i % 4) * 90, y: 40 + Math.floor(i / 4) * 70 };
      obstacles.push(discBox(centre, 9), captionBox(centre, 9, 5, 50 + (i % 3) * 20, 15));
      if (i > 0) captions.push(edge({ id: `e${i}`, from: { x: 40 + ((i - 1) % 4) * 90, y: 40 + Math.floor((i - 1) / 4) * 70 }, to: centre, width: 70 }));
    }
    const placed = placeEdgeCaptions(captions, obstacles);
    for (const caption of captions) {
      const at = placed.get(caption.id);
      if (at) for (const obstacle of obstacles) expect(overlaps(boxAt(at, caption), obstacle)).toBe(false);
    }
    expect([...placed.values()].filter(Boolean).length).toBeGreaterThan(0);
  });
});
