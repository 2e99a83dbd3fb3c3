# Type hints of the module zelmarsh (built from python/src).
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

ArrayLike = npt.ArrayLike
Array = npt.NDArray[np.float64]
IndexArray = npt.NDArray[np.int64]

class LibraryError(RuntimeError):
    code: int
    trace: str

class Function:
    def __call__(self, x: ArrayLike, *, threads: Optional[int] = None) -> Union[Array, float]: ...
    def gradient(self, x: ArrayLike, *, threads: Optional[int] = None) -> Array: ...
    def derivative(
        self, x: ArrayLike, order: Tuple[int, int, int], *, threads: Optional[int] = None
    ) -> Union[Array, float]: ...
    def save(self, path: str) -> None: ...
    def to_bytes(self) -> bytes: ...
    @property
    def is_scalar(self) -> bool: ...
    @property
    def order(self) -> int: ...
    @property
    def kernel(self) -> str: ...
    @property
    def n_sources(self) -> int: ...
    @property
    def centre(self) -> Array: ...
    @property
    def scale(self) -> float: ...
    @property
    def radius(self) -> float: ...

def fit(
    points: ArrayLike,
    values: ArrayLike,
    *,
    derivatives: Optional[Tuple[ArrayLike, ArrayLike]] = None,
    orders: Optional[ArrayLike] = None,
    order: int = 2,
    kernel: str = "builtin",
    radius: Optional[float] = None,
    kernel_param: int = 3,
    smoothness: int = 2,
    core: float = 2.0,
    confusion: float = 1e-5,
    smoothing: Union[float, ArrayLike] = 0.0,
    multiquad: float = 0.0,
    max_dim_scale: float = 1.0,
    freeze_scale: Optional[Sequence[float]] = None,
) -> Function: ...
def set_threads(n: Optional[int]) -> None: ...
def get_threads() -> int: ...
def load(path: str, *, scalar: Optional[bool] = None) -> Function: ...
def from_bytes(data: bytes, *, scalar: Optional[bool] = None) -> Function: ...

class KDTree:
    def __init__(self, points: ArrayLike) -> None: ...
    @property
    def n(self) -> int: ...
    @property
    def data(self) -> Array: ...
    def __len__(self) -> int: ...
    def query(
        self, x: ArrayLike, k: int = 1, *, threads: Optional[int] = None
    ) -> Tuple[Union[Array, float], Union[IndexArray, int]]: ...
    def query_ball_point(
        self,
        x: ArrayLike,
        r: Union[float, ArrayLike],
        *,
        return_length: bool = False,
        threads: Optional[int] = None,
    ) -> Union[IndexArray, npt.NDArray[np.object_], int]: ...
    def count(
        self, x: ArrayLike, r: Union[float, ArrayLike], *, threads: Optional[int] = None
    ) -> Union[IndexArray, int]: ...

class ImplicitModel:
    @property
    def surfaces(self) -> List[str]: ...
    @property
    def levels(self) -> Array: ...
    @property
    def order_respected(self) -> bool: ...
    @property
    def box(self) -> Tuple[float, float, float, float, float, float]: ...
    def __call__(
        self, x: ArrayLike, *, threads: Optional[int] = None
    ) -> Union[Array, float]: ...
    def gradient(self, x: ArrayLike) -> Array: ...
    def meshes(
        self,
        *,
        box: Optional[Sequence[float]] = None,
        res: int = 64,
        threads: Optional[int] = None,
    ) -> List[Dict[str, Any]]: ...
    def save(self, path: str) -> None: ...

def implicit(
    points: ArrayLike,
    surfaces: Sequence[str],
    orientation_points: ArrayLike,
    *,
    normals: Optional[ArrayLike] = None,
    dips: Optional[ArrayLike] = None,
    azimuths: Optional[ArrayLike] = None,
    polarity: Optional[ArrayLike] = None,
    stratigraphy: Optional[Sequence[str]] = None,
    step: float = 0.0,
    gradient: float = 1.0,
    order: int = 3,
    confusion: float = 0.0,
) -> ImplicitModel: ...
def load_implicit(path: str) -> ImplicitModel: ...
def implicit_example(name: str) -> Dict[str, Any]: ...
def write_mesh(
    path: str,
    vertices: ArrayLike,
    faces: ArrayLike,
    *,
    name: str = "surface",
    level: float = 0.0,
    format: str = "",
) -> None: ...
