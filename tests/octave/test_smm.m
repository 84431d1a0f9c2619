function test_smm()
% The worked estimation example (examples/smm.m) recovers its two
% parameters at a small size: fminsearch over drovak_tabulate's tables of
% seeded replicates with common random numbers.

  examples = fullfile(getenv('DROVAK_SOURCE_DIR'), 'examples');
  % examples/ also holds demo.m, a name Octave has already: no warning.
  state = warning('off', 'Octave:shadowed-function');
  addpath(examples);
  leave = onCleanup(@() leave_examples(examples, state)); %#ok<NASGU>
  [est, truth] = smm(5000, 20, 4);
  % Within 10% of the truth (the data are one seeded draw of the model).
  expect(all(abs(est - truth) <= 0.10 * truth), ...
         'smm: estimates %s, truth %s', mat2str(est, 4), mat2str(truth));
end

function leave_examples(examples, state)
  rmpath(examples);
  warning(state);
end
