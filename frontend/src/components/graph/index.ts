export { GraphCanvas, type GraphCanvasHandle, type GraphCanvasProps } from './GraphCanvas';
export type { CanvasEdge, CanvasNode, CanvasPoint } from './types';
