import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { scheduleFontPrefetch } from './app/fontPrefetch';
import './styles/tokens.css';
import './styles/base.css';

const container = document.getElementById('root');
if (container) createRoot(container).render(<App />);
scheduleFontPrefetch();
