// The bridge module comes first: importing it installs the desktop host hooks.
import { initBridge } from './bridge';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider } from '@mui/material/styles';
import 'react-grid-layout/css/styles.css';
import './global.css';
import { App } from './App';
import { pickTheme } from './theme';

async function start() {
  await initBridge();
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider theme={pickTheme(window.location.search)}>
        <CssBaseline />
        <App />
      </ThemeProvider>
    </StrictMode>,
  );
}

void start();
