// What sigma's one node program and one edge program can draw here, and the
// rules that map a node's or an edge's attributes onto it:
// - nodes: the fill, an inner border (a ring just inside the edge of the disc),
//   and for the selected node a backdrop that gives the outer border, the gap
//   of paper between node and border, and the shadow;
// - node captions in their own weight and style ("bold italic Geist, …");
// - edges: solid or dashed (two layers, each transparent where the other
//   draws), and the bar that ends a contrasting relation at its target.
import type { EdgeExtremity, FragmentLayer } from 'sigma/rendering';
import { extremityBar, layerDashed, layerFill, layerPlain, pathLine, pathLoop, sdfCircle } from 'sigma/rendering';

const GL_UNSIGNED_BYTE = 0x1401;
const GL_FLOAT = 0x1406;

/** Pixels of the selected node's inner border, outer border and the gap between them. */
export const INNER_BORDER_PX = 2;
export const OUTER_BORDER_PX = 2;
export const BORDER_GAP_PX = 2;
export const SHADOW_BLUR_PX = 14;
/** Dash and gap of a dashed edge, in pixels. */
export const DASH_PX = 6;
export const GAP_PX = 4;
/** The name of the end marker of a contrasting relation. */
export const CONTRASTS_MARKER = 'contrasts';

/** A ring of the given width (pixels) inside the node's outline; transparent at width 0. */
function layerInnerBorder(): FragmentLayer {
  return {
    name: 'innerBorder',
    uniforms: [],
    attributes: [
      { name: 'innerBorderColor', size: 4, type: GL_UNSIGNED_BYTE, normalized: true, source: 'innerBorderColor' },
      { name: 'innerBorderWidth', size: 1, type: GL_FLOAT, source: 'innerBorderWidth' },
    ],
    glsl: /* glsl */ `
vec4 layer_innerBorder(vec4 v_innerBorderColor, float v_innerBorderWidth) {
  if (v_innerBorderWidth <= 0.0) return vec4(0.0);
  float width = v_innerBorderWidth * context.pixelToUV;
  float ring = smoothstep(-width - context.aaWidth, -width + context.aaWidth, context.sdf);
  return vec4(v_innerBorderColor.rgb, v_innerBorderColor.a * ring);
}
`,
  };
}

/** The end of a contrasting relation: a bar across the edge at its target. */
function contrastsMarker(): EdgeExtremity {
  const bar = extremityBar({ lengthRatio: 1.2, widthRatio: 5 });
  return { ...bar, name: CONTRASTS_MARKER, glsl: bar.glsl.replaceAll(`extremity_${bar.name}`, `extremity_${CONTRASTS_MARKER}`) };
}

/** Made when a drawing is made: the layer factories read WebGL's constants. */
export const drawingPrimitives = () => ({
  nodes: {
    shapes: [sdfCircle()],
    layers: [layerFill(), layerInnerBorder()],
    variables: {
      innerBorderColor: { type: 'color', default: 'transparent' },
      innerBorderWidth: { type: 'number', default: 0 },
    },
  },
  edges: {
    paths: [pathLine(), pathLoop()],
    extremities: [contrastsMarker()],
    variables: {
      solidColor: { type: 'color', default: 'transparent' },
      dashSize: { type: 'number', default: 0 },
    },
    layers: [
      layerPlain({ color: { attribute: 'solidColor' } }),
      layerDashed({ dashSize: { attribute: 'dashSize', default: 0, mode: 'pixels' }, gapSize: { value: GAP_PX, mode: 'pixels' } }),
    ],
  },
});

/** The style rules: every visual property read from the item's attributes. */
export function drawingStyles() {
  return {
    nodes: [
      {
        x: { attribute: 'x' },
        y: { attribute: 'y' },
        size: { attribute: 'size', defaultValue: 8 },
        color: { attribute: 'color', defaultValue: '#A19A89' },
        zIndex: { attribute: 'zIndex', defaultValue: 0 },
        label: { attribute: 'label' },
        labelColor: { attribute: 'labelColor', defaultValue: '#1A1814' },
        labelSize: 12,
        labelFont: { attribute: 'labelFont' },
        innerBorderColor: { attribute: 'innerBorderColor', defaultValue: 'transparent' },
        innerBorderWidth: { attribute: 'innerBorderWidth', defaultValue: 0 },
        backdropVisibility: 'hidden',
      },
      {
        whenData: { selected: true },
        then: {
          backdropVisibility: 'visible',
          backdropArea: 'node',
          backdropColor: { attribute: 'paperColor' },
          backdropPadding: BORDER_GAP_PX,
          backdropBorderColor: { attribute: 'ringColor' },
          backdropBorderWidth: OUTER_BORDER_PX,
          backdropShadowColor: { attribute: 'shadowColor' },
          backdropShadowBlur: SHADOW_BLUR_PX,
        },
      },
    ],
    edges: {
      size: { attribute: 'size', defaultValue: 1 },
      color: { attribute: 'color', defaultValue: '#777777' },
      solidColor: { attribute: 'solidColor', defaultValue: 'transparent' },
      dashSize: { attribute: 'dashSize', defaultValue: 0 },
      head: { attribute: 'head', defaultValue: 'none' },
    },
  };
}
