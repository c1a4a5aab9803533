declare module 'graphology-layout-forceatlas2/iterate.js' {
  /** One iteration of the layout over its node and edge matrices, in place. */
  export default function iterate(options: object, nodeMatrix: Float32Array, edgeMatrix: Float32Array): void;
}
