# Bad inputs of the tool, run by zel_marsh_failure_case (tools/CMakeLists.txt): name, the
# message standard error must hold (a regular expression), the tool's arguments.
set(D ${ZEL_MARSH_DATA})

# Malformed constraint tables: the message names the file and the line.
zel_marsh_failure_case(csv_columns "bad_columns[.]csv:4: wrong column count: 5 fields, expected 6 as on line 1"
  fit ${D}/bad_columns.csv -o @OUT@)
zel_marsh_failure_case(csv_not_a_number "bad_number[.]csv:5: column 4 [(]vx[)]: 'abc' is not a number"
  fit ${D}/bad_number.csv -o @OUT@)
zel_marsh_failure_case(csv_infinite "bad_inf[.]csv:1: column 2 [(]y[)]: non-finite value 'inf'"
  fit ${D}/bad_inf.csv -o @OUT@)
zel_marsh_failure_case(csv_nan "bad_nan[.]csv:3: column 6 [(]vz[)]: non-finite value 'nan'"
  fit ${D}/bad_nan.csv -o @OUT@)
zel_marsh_failure_case(csv_overflow "bad_overflow[.]csv:3: column 1 [(]x[)]: non-finite value '1e999'"
  fit ${D}/bad_overflow.csv -o @OUT@)
zel_marsh_failure_case(csv_order_above "bad_order[.]csv:3: column 7 [(]dx[)]: derivative order 4 is outside 0[.][.]3"
  fit ${D}/bad_order.csv -o @OUT@)
zel_marsh_failure_case(csv_order_negative "bad_order_negative[.]csv:2: column 8 [(]dy[)]: derivative order -1 is outside 0[.][.]3"
  fit ${D}/bad_order_negative.csv -o @OUT@)
zel_marsh_failure_case(csv_order_fraction "bad_order_fraction[.]csv:2: column 9 [(]dz[)]: derivative order 1[.]5 is not an integer in 0[.][.]3"
  fit ${D}/bad_order_fraction.csv -o @OUT@)
zel_marsh_failure_case(csv_empty_field "bad_empty_field[.]csv:3: column 2 [(]y[)]: empty field"
  fit ${D}/bad_empty_field.csv -o @OUT@)
zel_marsh_failure_case(csv_header_count "bad_header_count[.]csv:1: the header has 1 of the derivative orders dx,dy,dz; give all three or none"
  fit ${D}/bad_header_count.csv -o @OUT@)
zel_marsh_failure_case(csv_mixed_count "bad_mixed_count[.]csv:3: wrong column count: 9 fields, expected 6 as on line 1"
  fit ${D}/bad_mixed_count.csv -o @OUT@)
zel_marsh_failure_case(csv_empty "empty[.]csv: no data lines" fit ${D}/empty.csv -o @OUT@)
zel_marsh_failure_case(csv_header_only "header_only[.]csv: no data lines"
  fit ${D}/header_only.csv -o @OUT@)
zel_marsh_failure_case(csv_missing "no_such_file[.]csv: cannot open: No such file or directory"
  fit ${D}/no_such_file.csv -o @OUT@)
zel_marsh_failure_case(csv_directory "marsh: cannot open: is a directory" fit ${D} -o @OUT@)

# Options the fit refuses before reading anything.
zel_marsh_failure_case(fit_kernel "--kernel: expected builtin, wu, wendland or asymptotic, got 'gauss'"
  fit ${D}/good.csv -o @OUT@ --kernel gauss)
zel_marsh_failure_case(fit_order "--order: expected 1[.][.]8, got 9" fit ${D}/good.csv -o @OUT@ --order 9)
zel_marsh_failure_case(fit_radius "--radius: a compact kernel needs a positive radius"
  fit ${D}/good.csv -o @OUT@ --kernel wu --radius -1)
zel_marsh_failure_case(fit_freeze "--freeze-scale: expected 4 comma-separated numbers"
  fit ${D}/good.csv -o @OUT@ --freeze-scale 1,2,3)
zel_marsh_failure_case(fit_no_output "--output is required" fit ${D}/good.csv)

# MODEL files that are not what they should be.
zel_marsh_failure_case(model_text "not_a_model[.]bin: not a MODEL file [(]bad or missing stream header[)]"
  eval ${D}/not_a_model.bin ${D}/points.csv -o @OUT@)
zel_marsh_failure_case(model_empty "empty[.]csv: not a MODEL file" info ${D}/empty.csv)
zel_marsh_failure_case(model_missing "no_such[.]model: cannot open: No such file or directory"
  slice ${D}/no_such.model -o @OUT@.png)

# Command-line values of slice and eval.
zel_marsh_failure_case(slice_extension "-o: the output must be a [.]png picture, a [.]vtk or a [.]vti grid"
  slice ${D}/not_a_model.bin -o @OUT@.jpg)
zel_marsh_failure_case(slice_plane "--plane: expected x=V, y=V or z=V, got 'w=0'"
  slice ${D}/not_a_model.bin --plane w=0 -o @OUT@.png)
zel_marsh_failure_case(slice_res "--res: expected N or WxH with sizes in 1[.][.]16384, got '0'"
  slice ${D}/not_a_model.bin --res 0 -o @OUT@.png)
zel_marsh_failure_case(slice_box "--box: the low bound of y is above its high bound"
  slice ${D}/not_a_model.bin --box 0,1,1,0,0,1 -o @OUT@.png)
zel_marsh_failure_case(slice_component "--component: expected x, y, z or length, got 'w'"
  slice ${D}/not_a_model.bin --component w -o @OUT@.png)
zel_marsh_failure_case(eval_der "--der: expected three derivative orders DX,DY,DZ in 0[.][.]3, got '4,0,0'"
  eval ${D}/not_a_model.bin ${D}/points.csv --der 4,0,0 -o @OUT@)

# With a good MODEL: bad points, bad boxes, unwritable outputs.
set(M ${ZEL_MARSH_MODEL})
zel_marsh_model_failure_case(eval_points "bad_points[.]csv:3: column 3 [(]z[)]: 'x' is not a number"
  eval ${M} ${D}/bad_points.csv -o @OUT@)
zel_marsh_model_failure_case(eval_points_columns "bad_columns[.]csv:4: wrong column count"
  eval ${M} ${D}/bad_columns.csv -o @OUT@)
zel_marsh_model_failure_case(eval_no_directory "no_dir/out[.]csv: cannot create: No such file or directory"
  eval ${M} ${D}/points.csv -o @OUT@/no_dir/out.csv)
zel_marsh_model_failure_case(slice_flat_box "--box: the box is flat in the plane of the slice"
  slice ${M} --box 0,1,0,0,0,1 --plane z=0.5 -o @OUT@.png)
zel_marsh_model_failure_case(slice_vtk_too_large "--res: 4096000000 samples are too many for a VTK file"
  slice ${M} --res 16000x16000x16 -o @OUT@.vtk)
zel_marsh_failure_case(fit_too_large "--single: one system of 31 equations is more than the limit of 27 [(]--max-dim-scale[)]; leave out --single"
  fit ${D}/good.csv -o @OUT@ --single --max-dim-scale 0.0096)
zel_marsh_failure_case(fit_too_large_memory "--single: one system of 31 equations needs 8[.]17 kB, more than the 1[.]02 kB a fit may take"
  fit ${D}/good.csv -o @OUT@ --single --memory 1K)
zel_marsh_failure_case(fit_wu_pair "--kernel wu: [(]l, k[)] = [(]4, 1[)] is not available"
  fit ${D}/good.csv -o @OUT@ --kernel wu --kernel-param 4 --kernel-k 1)
zel_marsh_failure_case(fit_wendland_pair "--kernel wendland: [(]d, k[)] = [(]3, 0[)] is not available"
  fit ${D}/good.csv -o @OUT@ --kernel wendland --kernel-k 0)
zel_marsh_failure_case(fit_multiquad_kernel "--multiquad: only the built-in kernel"
  fit ${D}/good.csv -o @OUT@ --kernel wu --multiquad 0.1)
zel_marsh_failure_case(fit_smoothing "--smoothing: expected s >= 0"
  fit ${D}/good.csv -o @OUT@ --smoothing -0.5)

# Combinations that would give a silently wrong result are refused with the reason.
zel_marsh_failure_case(fit_radius_builtin "--radius: only a Wu or Wendland kernel takes it, not the built-in kernel"
  fit ${D}/good.csv -o @OUT@ --radius 0.5)
zel_marsh_failure_case(fit_core_wu "--core: only the asymptotic kernel takes it, not the wu kernel"
  fit ${D}/good.csv -o @OUT@ --kernel wu --core 2)
zel_marsh_failure_case(fit_k_asymptotic "--kernel-k: only a Wu or Wendland kernel takes it, not the asymptotic kernel"
  fit ${D}/good.csv -o @OUT@ --kernel asymptotic --kernel-k 1)
zel_marsh_failure_case(fit_order_kernel "--order: the wendland kernel sets its own order; leave --order out"
  fit ${D}/good.csv -o @OUT@ --kernel wendland --order 3)
zel_marsh_failure_case(fit_pum_radius "--radius: not available with a partition of unity"
  fit ${D}/good.csv -o @OUT@ --pum --kernel wu --radius 0.5)
zel_marsh_failure_case(fit_pum_single "--pum and --single: choose one" fit ${D}/good.csv -o @OUT@ --pum --single)
zel_marsh_failure_case(fit_smoothness_renamed "--smoothness: renamed --kernel-k"
  fit ${D}/good.csv -o @OUT@ --kernel wu --smoothness 1)
zel_marsh_failure_case(fit_k_renamed "renamed --kernel-k" fit ${D}/good.csv -o @OUT@ --kernel wu -k 1)
zel_marsh_failure_case(fit_memory "--memory" fit ${D}/good.csv -o @OUT@ --memory lots)
zel_marsh_failure_case(fit_tolerance_negative "--tolerance: expected a distance >= 0"
  fit ${D}/good.csv -o @OUT@ --tolerance -1)
zel_marsh_model_failure_case(eval_der_beyond "--der 2,2,1: total order 5 is more than .*good[.]model supports [(]4: its kernel's derivatives stop at order 4[)]"
  eval ${M} ${D}/points.csv --der 2,2,1 -o @OUT@)
zel_marsh_model_failure_case(slice_vtk_range "--range: a [.]vtk grid holds the values themselves"
  slice ${M} --range 0,1 -o @OUT@.vtk)
zel_marsh_model_failure_case(eval_non_finite "far_points[.]csv:3: the value at [(]1e[+]200, 0, 0[)] is not finite [(]nan, nan, nan[)], and 1 more values after it; no output written"
  eval ${M} ${D}/far_points.csv -o @OUT@)

# A fit that misses its constraints writes no MODEL: the error names the worst line.
zel_marsh_failure_case(fit_misses "the fit misses its constraints: error 0[.]866.* at .*close_targets[.]csv:[34] is above the tolerance"
  fit ${D}/close_targets.csv -o @OUT@)

# Mistyped commands.
zel_marsh_failure_case(command_typo "unknown command 'fitt'; did you mean 'fit'[?]" fitt ${D}/good.csv -o @OUT@)
zel_marsh_failure_case(help_typo "help: no command or topic 'evl'; did you mean 'eval'[?]" help evl)
