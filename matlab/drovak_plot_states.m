function [file, fig] = drovak_plot_states(history, varargin)
%DROVAK_PLOT_STATES Plot the states and entrants of a history to PNG.
%   FILE = DROVAK_PLOT_STATES(HISTORY) draws, for the result of
%   DROVAK_SIMULATE, three panels over the slices on one aligned axis
%   (slice 1 the initial panel, slice t+1 the panel after period t, as
%   HISTORY(:, :, s) counts them): the share of the N slots in each state,
%   stacked (slots without an agent in grey on top); the states whose
%   shares are small (below a tenth of the slots in every slice) again, on
%   a scale of their own so that they can be read; and the entrants of
%   period t at slice t+1. It saves the figure as drovak_states.png in the
%   current folder and returns the file's full path. The colours are those
%   of the Okabe-Ito palette, told apart with the common kinds of colour
%   blindness. The figure is drawn without being shown, so this works
%   without a display (under octave-cli through gnuplot).
%   [FILE, FIG] = DROVAK_PLOT_STATES(...) also returns the figure's handle
%   (still invisible: set(FIG, 'visible', 'on') shows it; its three axes
%   are get(FIG, 'children')); with one output the figure is closed.
%   ... = DROVAK_PLOT_STATES(HISTORY, 'file', NAME, 'title', TEXT) saves to
%   NAME (any path; an existing file is replaced) with TEXT as the title.
%
%   Example:
%     h = drovak_simulate(drovak_example_model('N', 1000, 'T', 20));
%     drovak_plot_states(h, 'file', fullfile(tempdir, 'states.png'))
%
%   See also DROVAK_SUMMARY, DROVAK_SIMULATE, DROVAK_STATES.

  o = parse_options('drovak_plot_states', 'drovak:plot:option', varargin, {
        'file',  'drovak_states.png', @(v) ischar(v) && ~isempty(v), 'text'
        'title', 'drovak panel',      @ischar,                        'text'});
  file = o.file;
  heading = o.title;
  s = drovak_summary(history);
  file = absolute(file);
  % Okabe-Ito colours of the states in code order, and grey for no agent.
  colours = [230 159 0; 0 114 178; 0 158 115; 204 121 167; 213 94 0] / 255;
  grey = [153 153 153] / 255;

  octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if octave
    % gnuplot draws without a display; say nothing about its limits here.
    warnings = warning('off', 'Octave:gnuplot-graphics');
    restore_warnings = onCleanup(@() warning(warnings)); %#ok<NASGU>
  end
  fig = figure('visible', 'off', 'position', [100, 100, 1000, 800], ...
               'paperunits', 'inches', 'paperposition', [0, 0, 10, 8]);
  if nargout < 2
    close_figure = onCleanup(@() close(fig)); %#ok<NASGU>
  end
  if octave && isempty(getenv('DISPLAY')) && ...
     any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    graphics_toolkit(fig, 'gnuplot');
  end

  slices = 1:s.n_periods + 1;
  limits = [0.5, s.n_periods + 1.5];
  n = max(s.n_agents, 1);
  share = s.states / n;
  labels = cellfun(@(c, l) sprintf('%d %s', c, l), ...
                   num2cell(0:numel(s.state_names) - 1), s.state_labels, ...
                   'UniformOutput', false);
  % The same left edge and width for the three panels, and room on the
  % right for their keys, drawn in axes of their own (a legend outside its
  % axes would narrow them, each by its own width).
  left = 0.09;
  width = 0.66;
  top = axes('position', [left, 0.52, width, 0.42]);
  layers = [share; s.empty / n];
  names = [labels, {'no agent'}];
  fills = [colours; grey];
  if s.n_periods == 0
    h = bar(top, [slices; slices + 1], [layers'; zeros(1, rows(layers))], ...
            0.6, 'stacked');
  else
    h = area(top, slices', layers');
  end
  for k = 1:numel(h)
    set(h(k), 'FaceColor', fills(k, :), 'EdgeColor', 'none');
  end
  xlim(top, limits);
  ylim(top, [0, 1]);
  grid(top, 'on');
  set(top, 'xticklabel', {});
  ylabel(top, 'share of slots');
  key(fig, [left + width + 0.02, 0.52, 0.2, 0.42], fills(end:-1:1, :), ...
      names(end:-1:1), {});
  title(top, sprintf('%s: %d agents, %d periods', heading, s.n_agents, ...
                     s.n_periods), 'Interpreter', 'none');

  middle = axes('position', [left, 0.29, width, 0.19]);
  small = find(all(share < 0.1, 2))';
  styles = {'-', '--', '-.', ':', '-'};
  hold(middle, 'on');
  for j = 1:numel(small)
    k = small(j);
    plot(middle, slices, share(k, :), styles{mod(j - 1, 5) + 1}, ...
                    'Color', colours(k, :), 'LineWidth', 2, 'Marker', 'o', ...
                    'MarkerSize', 3, 'MarkerFaceColor', colours(k, :));
  end
  hold(middle, 'off');
  xlim(middle, limits);
  if isempty(small)
    text(mean(limits), 0.5, 'no state below a tenth of the slots', ...
         'Parent', middle, 'HorizontalAlignment', 'center');
    ylim(middle, [0, 1]);
  else
    peak = max(max(share(small, :)));
    ylim(middle, [0, max(peak * 1.15, eps)]);
    key(fig, [left + width + 0.02, 0.29, 0.2, 0.19], colours(small, :), ...
        labels(small), styles(mod(0:numel(small) - 1, 5) + 1));
  end
  grid(middle, 'on');
  set(middle, 'xticklabel', {});
  ylabel(middle, 'share (small states)');

  bottom = axes('position', [left, 0.07, width, 0.18]);
  if s.n_periods > 0
    bar(bottom, slices(2:end), s.entrants, 0.8, 'FaceColor', [85 85 85] / 255, ...
        'EdgeColor', 'none');
  end
  xlim(bottom, limits);
  grid(bottom, 'on');
  if s.n_periods < 12
    set([top, middle, bottom], 'xtick', slices);  % whole slices, every one
  end
  xlabel(bottom, 'slice (1 = initial panel, t+1 = after period t)');
  ylabel(bottom, 'entrants in period t');

  % Printing goes through a file name of our own making; the bytes are then
  % copied to the caller's file, whatever characters its name holds.
  scratch = [tempname(), '.png'];
  remove_scratch = onCleanup(@() delete_if_present(scratch)); %#ok<NASGU>
  print(fig, '-dpng', '-r100', scratch);
  copy_bytes(scratch, file);
end

function key(fig, position, colours, names, styles)
% A legend in an invisible axes at position: a swatch of each colour (a
% line of the style when styles is not empty) and its name, top down.
  ax = axes('Parent', fig, 'position', position, 'visible', 'off');
  set(ax, 'xlim', [0, 1], 'ylim', [0, 1]);
  n = numel(names);
  step = min(0.14, 0.9 / max(n, 1));
  for k = 1:n
    y = 0.5 + (n / 2 - k + 0.5) * step;
    if isempty(styles)
      patch([0.02 0.14 0.14 0.02], y + [-0.3 -0.3 0.3 0.3] * step, ...
            colours(k, :), 'Parent', ax, 'EdgeColor', 'none');
    else
      line([0.02 0.14], [y y], 'Parent', ax, 'Color', colours(k, :), ...
           'LineStyle', styles{k}, 'LineWidth', 2);
    end
    text(0.18, y, names{k}, 'Parent', ax, 'VerticalAlignment', 'middle', ...
         'Interpreter', 'none');
  end
end

function file = absolute(file)
% The file name made absolute against the current folder.
  rooted = file(1) == '/' || file(1) == '\' || ...
           (numel(file) >= 2 && file(2) == ':');
  if ~rooted
    file = fullfile(pwd, file);
  end
end

function copy_bytes(from, to)
  in = fopen(from, 'r');
  if in < 0
    error('drovak:plot:print', 'drovak_plot_states: the plot was not written');
  end
  bytes = fread(in, Inf, '*uint8');
  fclose(in);
  out = fopen(to, 'w');
  if out < 0
    error('drovak:plot:file', 'drovak_plot_states: cannot write %s', to);
  end
  count = fwrite(out, bytes, 'uint8');
  status = fclose(out);
  if count ~= numel(bytes) || status ~= 0
    error('drovak:plot:file', 'drovak_plot_states: cannot write %s', to);
  end
end

function delete_if_present(file)
  if exist(file, 'file')
    delete(file);
  end
end
