function file = drovak_plot_states(history, varargin)
%DROVAK_PLOT_STATES Plot the state shares and entrants of a history to PNG.
%   FILE = DROVAK_PLOT_STATES(HISTORY) draws, for the result of
%   DROVAK_SIMULATE, the share of the N slots in each state per slice
%   (top) and the entrants per period (bottom), and saves the figure as
%   drovak_states.png in the current folder. It returns the file's full
%   path. The figure is drawn without being shown, so this works without a
%   display (under octave-cli through gnuplot).
%   FILE = DROVAK_PLOT_STATES(HISTORY, 'file', NAME, 'title', TEXT) saves to
%   NAME (any path; an existing file is replaced) with TEXT as the title.
%
%   Example:
%     h = drovak_simulate(drovak_example_model('N', 1000, 'T', 20));
%     drovak_plot_states(h, 'file', fullfile(tempdir, 'states.png'))
%
%   See also DROVAK_SUMMARY, DROVAK_SIMULATE.

  o = parse_options('drovak_plot_states', 'drovak:plot:option', varargin, {
        'file',  'drovak_states.png', @(v) ischar(v) && ~isempty(v), 'text'
        'title', 'drovak panel',      @ischar,                        'text'});
  file = o.file;
  heading = o.title;
  s = drovak_summary(history);
  states = drovak_states();
  file = absolute(file);

  octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if octave
    % gnuplot draws without a display; say nothing about its limits here.
    warnings = warning('off', 'Octave:gnuplot-graphics');
    restore_warnings = onCleanup(@() warning(warnings)); %#ok<NASGU>
  end
  fig = figure('visible', 'off', 'position', [100, 100, 900, 640], ...
               'paperunits', 'inches', 'paperposition', [0, 0, 9, 6.4]);
  close_figure = onCleanup(@() close(fig)); %#ok<NASGU>
  if octave && isempty(getenv('DISPLAY')) && ...
     any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    graphics_toolkit(fig, 'gnuplot');
  end

  slices = 1:s.n_periods + 1;
  subplot(2, 1, 1);
  share = s.states' / max(s.n_agents, 1);
  plot(slices, share, 'LineWidth', 1.5);
  xlim([1, max(s.n_periods + 1, 2)]);
  ylim([0, 1]);
  grid on;
  xlabel('slice (1 = initial panel, t+1 = after period t)');
  ylabel('share of slots');
  labels = arrayfun(@(x) sprintf('%d %s', x.code, x.label), states, ...
                    'UniformOutput', false);
  legend(labels, 'Location', 'eastoutside');
  title(sprintf('%s: %d agents, %d periods', heading, s.n_agents, ...
                s.n_periods), 'Interpreter', 'none');

  subplot(2, 1, 2);
  if s.n_periods > 0
    bar(1:s.n_periods, s.entrants);
  end
  xlim([0, max(s.n_periods, 1) + 1]);
  grid on;
  xlabel('period');
  ylabel('entrants');

  % Printing goes through a file name of our own making; the bytes are then
  % copied to the caller's file, whatever characters its name holds.
  scratch = [tempname(), '.png'];
  remove_scratch = onCleanup(@() delete_if_present(scratch)); %#ok<NASGU>
  print(fig, '-dpng', '-r100', scratch);
  copy_bytes(scratch, file);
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
