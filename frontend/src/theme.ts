import { createTheme, type ThemeOptions } from '@mui/material/styles';

// The product palette. The pages use the light theme on a white body; `?theme=dark` gives a dark
// variant on the window's own background colour (#06070F) for those who prefer it.
const brand = {
  primary: { light: '#605eff', main: '#0033cc', dark: '#000c9a', contrastText: '#ffffff' },
  secondary: { light: '#ffe04b', main: '#FFAE00', dark: '#c67f00', contrastText: '#ffffff' },
  error: { light: '#e57373', main: '#f44336', dark: '#d32f2f', contrastText: '#ffffff' },
  common: { black: '#000000', white: '#ffffff' },
};

export const APP_BACKGROUND = '#06070F';

export const lightTheme = createTheme({
  palette: {
    mode: 'light',
    ...brand,
    background: { paper: '#ffffff', default: '#fafafa' },
    text: { primary: 'rgba(0, 0, 0, 0.87)', secondary: 'rgba(0, 0, 0, 0.54)', disabled: 'rgba(0, 0, 0, 0.38)' },
  },
});

const darkOptions: ThemeOptions = {
  palette: {
    mode: 'dark',
    ...brand,
    // On the dark background the deep brand blue is too dark to read as text; its light tone leads.
    primary: { light: '#8b8aff', main: '#605eff', dark: '#0033cc', contrastText: '#ffffff' },
    background: { paper: '#0d1020', default: APP_BACKGROUND },
    divider: 'rgba(148, 163, 184, 0.16)',
  },
  shape: { borderRadius: 8 },
  typography: {
    fontFamily: '"Inter", "Segoe UI", "Roboto", "Helvetica Neue", Arial, sans-serif',
  },
  components: {
    MuiPaper: { styleOverrides: { root: { backgroundImage: 'none' } } },
    MuiButton: { styleOverrides: { root: { textTransform: 'none', fontWeight: 600 } } },
    MuiDialog: { styleOverrides: { paper: { border: '1px solid rgba(148, 163, 184, 0.16)' } } },
  },
};

export const darkTheme = createTheme(darkOptions);

export function pickTheme(search: string) {
  return new URLSearchParams(search).get('theme') === 'dark' ? darkTheme : lightTheme;
}
