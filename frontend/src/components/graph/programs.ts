// What sigma's one node program and one edge program can draw here, and the
// rules that map a node's or an edge's attributes onto it:
// - nodes: the fill, an inner border (a ring just inside the edge of the disc),
//   and for the selected node a backdrop that gives the outer border, the gap
//   of paper between node and border, and the shadow;
// - node captions in their own weight and style ("bold italic Geist, …");
// - edges: solid, dashed, or a contrasting relation (three layers, each
//   transparent where another draws). A contrasting relation is drawn as a wide
//   edge of which its layer paints the thin line and, just outside the target
//   node, a bar across the full width. (Sigma's end extremities would do the
//   bar too, but their program costs every layout frame of every graph.)
import type { EdgeLayer, FragmentLayer } from 'sigma/rendering';
import { layerDashed, layerFill, layerPlain, pathLine, pathLoop, sdfCircle } from 'sigma/rendering';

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
/** Width and length of the bar that ends a contrasting relation, and its gap to the node, in pixels. */
export const MARKER_BAR_PX = 16;
export const MARKER_LENGTH_PX = 3;
export const MARKER_GAP_PX = 3;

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

/**
 * A contrasting relation: a line along the middle of a wide edge (the share
 * `contrastsLine` of its width), and a bar across the whole width where the
 * edge comes within `contrastsOffset` pixels of its target's centre.
 * Transparent for other edges.
 */
function layerContrasts(): EdgeLayer {
  return {
    name: 'contrasts',
    uniforms: [{ name: 'u_contrastsBarLength', type: 'float', value: MARKER_LENGTH_PX }],
    attributes: [
      { name: 'a_contrastsColor', size: 4, type: GL_UNSIGNED_BYTE, normalized: true, source: 'contrastsColor' },
      { name: 'a_contrastsLine', size: 1, type: GL_FLOAT, source: 'contrastsLine' },
      { name: 'a_contrastsOffset', size: 1, type: GL_FLOAT, source: 'contrastsOffset' },
    ],
    glsl: /* glsl */ `
vec4 layer_contrasts(EdgeContext ctx) {
  if (v_contrastsColor.a <= 0.0) return vec4(0.0);
  // the pixels nodes are measured in
  float pixel = 2.0 * u_correctionRatio / u_sizeRatio;
  float fromCentre = ctx.sdf + ctx.thickness * 0.5;
  float halfLine = v_contrastsLine * ctx.thickness * 0.5;
  float line = 1.0 - smoothstep(halfLine - ctx.aaWidth, halfLine + ctx.aaWidth, fromCentre);
  float barEnd = v_contrastsOffset * pixel;
  float barStart = barEnd + u_contrastsBarLength * pixel;
  float bar = step(barEnd, ctx.distanceToTarget) * (1.0 - step(barStart, ctx.distanceToTarget));
  // nothing inside the target node
  float outside = step(barEnd, ctx.distanceToTarget);
  return vec4(v_contrastsColor.rgb, v_contrastsColor.a * max(line * outside, bar));
}
`,
  };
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
    variables: {
      solidColor: { type: 'color', default: 'transparent' },
      dashSize: { type: 'number', default: 0 },
      contrastsColor: { type: 'color', default: 'transparent' },
      contrastsLine: { type: 'number', default: 0 },
      contrastsOffset: { type: 'number', default: 0 },
    },
    layers: [
      layerPlain({ color: { attribute: 'solidColor' } }),
      layerDashed({ dashSize: { attribute: 'dashSize', default: 0, mode: 'pixels' }, gapSize: { value: GAP_PX, mode: 'pixels' } }),
      layerContrasts(),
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
        labelVisibility: { attribute: 'labelVisibility', defaultValue: 'auto' },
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
      contrastsColor: { attribute: 'contrastsColor', defaultValue: 'transparent' },
      contrastsLine: { attribute: 'contrastsLine', defaultValue: 0 },
      contrastsOffset: { attribute: 'contrastsOffset', defaultValue: 0 },
    },
  };
}
