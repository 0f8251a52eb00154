// Axis and text settings shared by every chart (live trends and recording charts).

const SECOND = 1000;
const HOUR = 3600 * SECOND;
const DAY = 24 * HOUR;

/**
 * Time tick labels by tick spacing. Hours, minutes and seconds serve from one second up; a shorter
 * spacing adds as many decimals of the second as it needs (a few seconds of data would otherwise label
 * two ticks "15:20:36"), and a spacing of hours or more names the day, since such a span can cross
 * midnight and label two ticks "06:00:00". A tick spacing is always a round value (100 ms, 2 s, 3 h, ...),
 * and the first stop that contains it is used; the upper bounds stop just short of the next stop.
 */
export const TIME_TICK_FORMAT_STOPS = [
  { dtickrange: [null, 10 - 1e-6], value: '%H:%M:%S.%3f' },
  { dtickrange: [10, 100 - 1e-6], value: '%H:%M:%S.%2f' },
  { dtickrange: [100, SECOND - 1e-6], value: '%H:%M:%S.%1f' },
  // Up to 2 h apart, the at most ten ticks of an axis span less than a day.
  { dtickrange: [SECOND, 3 * HOUR - 1], value: '%H:%M:%S' },
  { dtickrange: [3 * HOUR, DAY - 1], value: '%d %b %H:%M' },
  { dtickrange: [DAY, 'M1'], value: '%d %b' },
  { dtickrange: ['M1', 'M11'], value: '%b %Y' },
  { dtickrange: ['M12', null], value: '%Y' },
];

/**
 * The time axis. Margins grow to fit the tick labels (`automargin`), so no label is cut at the chart's
 * edge. Labels are not measured for overflow ("allow"): the default hides labels that cross the
 * chart's edge by measuring every label again for each one drawn, the largest single cost of a live
 * redraw; with the grown margins nothing crosses it anyway.
 */
export function timeAxis(): Record<string, unknown> {
  return {
    type: 'date',
    showgrid: false,
    zeroline: false,
    tickformat: '%H:%M:%S',
    tickformatstops: TIME_TICK_FORMAT_STOPS,
    ticklabeloverflow: 'allow',
    automargin: true,
  };
}

/** The value axis (see timeAxis for the margins). */
export function valueAxis(gridColor: string): Record<string, unknown> {
  return {
    showgrid: true,
    gridcolor: gridColor,
    zeroline: false,
    tickfont: { size: 10 },
    hoverformat: '.3f',
    separatethousands: false,
    ticklabeloverflow: 'allow',
    automargin: true,
  };
}

/**
 * A text from a sensor (a channel name) as the chart shows it: the chart reads a subset of HTML in
 * names and titles ("<b>", "<a href>", "&deg;"), so "&", "<" and ">" are written as entities and the
 * text shows exactly as it is.
 */
export function plainChartText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
